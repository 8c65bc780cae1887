// The review's comparisons: what is pending, which of it a pattern takes, and the baseline
// that accepting it makes, watched records included.
#include "compare/pending.h"

#include <gtest/gtest.h>

#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::entry;
using testing::names_of;

struct File {
  std::string name;
  uint32_t size;
  uint32_t mode = 0100644;
};

Image image_of(const std::vector<File>& files, unsigned words = 0) {
  Image image;
  image.watch.reset(words);
  for (const File& f : files) {
    image.entries.push_back(entry(image.names, f.name, f.size));
    Watched w;
    w.have = kHaveStat;
    w.mode = f.mode;
    w.size = f.size;
    if (words != 0) {
      EXPECT_TRUE(image.watch.append(w));
    }
  }
  return image;
}

TEST(Pending, AcceptingTakesTheLastImagesStateOfEachAcceptedPathOnly) {
  const Image baseline = image_of({{"/a", 1}, {"/b", 2}, {"/c", 3}, {"/e", 5}});
  // b changed, c deleted, d added; e changed too.
  const Image last = image_of({{"/a", 1}, {"/b", 20}, {"/d", 4}, {"/e", 50}});
  ChangeLists pending;
  ASSERT_FALSE(find_pending(baseline, last, {}, pending).failed());
  EXPECT_EQ((std::vector<std::string>{"/d"}), names_of(pending.addedList));
  EXPECT_EQ((std::vector<std::string>{"/c"}), names_of(pending.deletedList));
  EXPECT_EQ((std::vector<std::string>{"/b", "/b", "/e", "/e"}), names_of(pending.changedList));

  // Patterns in any case; each path once, in order.
  const std::vector<std::string_view> taken = pending_paths(pending, {"/B", "/C", "/d", "/?"});
  EXPECT_EQ((std::vector<std::string_view>{"/b", "/c", "/d", "/e"}), taken);
  const std::vector<std::string_view> some = pending_paths(pending, {"/B", "/C", "/d"});
  EXPECT_EQ((std::vector<std::string_view>{"/b", "/c", "/d"}), some);
  EXPECT_EQ(4u, pending_paths(pending, {}).size());
  EXPECT_TRUE(pending_paths(pending, {"/a"}).empty());  // the same in both: not pending

  const Image accepted = accept_into(baseline, last, some);
  EXPECT_EQ((std::vector<std::string>{"/a", "/b", "/d", "/e"}), names_of(accepted.entries));
  EXPECT_EQ(20u, accepted.entries[1].size);  // the last image's
  EXPECT_EQ(5u, accepted.entries[3].size);   // not accepted: the baseline's
  ChangeLists left;
  ASSERT_FALSE(find_pending(accepted, last, {}, left).failed());
  EXPECT_TRUE(left.addedList.empty() && left.deletedList.empty());
  EXPECT_EQ((std::vector<std::string>{"/e", "/e"}), names_of(left.changedList));
}

TEST(Pending, WatchedRecordsGoWithTheirEntriesInTheWordsBothImagesHold) {
  const Image baseline = image_of({{"/a", 1, 0100600}, {"/b", 2}}, kWatchMode | kWatchSize);
  const Image last = image_of({{"/a", 1, 0100600}, {"/b", 2, 0104755}}, kWatchMode | kWatchOwner);
  ChangeLists pending;
  ASSERT_FALSE(find_pending(baseline, last, {}, pending).failed());
  ASSERT_EQ(2u, pending.changedList.size());
  EXPECT_EQ(unsigned{kWatchMode}, pending.watched_differs(0));
  const Image accepted = accept_into(baseline, last, pending_paths(pending, {}));
  EXPECT_EQ(unsigned{kWatchMode}, accepted.watch.words());
  ASSERT_EQ(2u, accepted.watch.size());
  EXPECT_EQ(0100600u, accepted.watch.get(0).mode);  // the baseline's /a
  EXPECT_EQ(0104755u, accepted.watch.get(1).mode);  // the last image's /b
  ChangeLists left;
  ASSERT_FALSE(find_pending(accepted, last, {}, left).failed());
  EXPECT_TRUE(left.changedList.empty());
}

}  // namespace
}  // namespace zantor

// The duplicate finder: base-name order, anchored groups, exclusions and criteria.
#include <gtest/gtest.h>

#include "compare/dupes.h"
#include "fake/fake_platform.h"
#include "outputs/listing.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::entry;
using testing::FakePlatform;
using testing::names_of;

struct Found {
  std::vector<std::string> dupes;
  std::string output;
};

// Runs the finder over `entries`, given in full-path order as the scan leaves them.
Found find(std::vector<FileEntry> entries, unsigned criteria = DUPE_SIZE,
           std::vector<std::string> excluded = {}) {
  FakePlatform fake;
  Image image;
  image.entries = std::move(entries);
  RunSettings settings;
  settings.dupeScan = true;
  settings.dupeCriteria = criteria;
  settings.dupeExcludeList = std::move(excluded);
  std::vector<FileEntry> dupes;
  EXPECT_FALSE(finddupes(fake, image, settings, {}, dupes).failed());
  return {names_of(dupes), fake.output};
}

using Names = std::vector<std::string>;

TEST(CompareFname, ComparesBaseNamesByteWise) {
  EXPECT_EQ(0, comparefname(entry("/a/x.txt", 0), entry("/b/c/x.txt", 0)));
  EXPECT_EQ(0, comparefname(entry("x.txt", 0), entry("/b/x.txt", 0)));  // no separator
  EXPECT_LT(comparefname(entry("/z/X", 0), entry("/a/x", 0)), 0);        // case counts
  EXPECT_LT(comparefname(entry("/z/x", 0), entry("/a/x.txt", 0)), 0);    // prefix first
  EXPECT_GT(comparefname(entry("/a/\xe9", 0), entry("/a/z", 0)), 0);     // unsigned bytes
}

TEST(FindDupes, GroupsAreAnchoredAtTheFirstEntryWhoseSuccessorMatches) {
  struct Case {
    const char* what;
    std::vector<FileEntry> entries;
    Names dupes;
  } cases[] = {
      {"sizes 5 7 7", {entry("/a/x", 5), entry("/b/x", 7), entry("/c/x", 7)}, {"/b/x", "/c/x"}},
      {"sizes 7 5 7", {entry("/a/x", 7), entry("/b/x", 5), entry("/c/x", 7)}, {}},
      {"sizes 7 7 5 7",
       {entry("/a/x", 7), entry("/b/x", 7), entry("/c/x", 5), entry("/d/x", 7)},
       {"/a/x", "/b/x", "/d/x"}},
      {"a base name that occurs once", {entry("/a/x", 7), entry("/a/y", 7)}, {}},
      {"base names differing in case", {entry("/a/X", 7), entry("/b/x", 7)}, {}},
      {"two groups in a row",
       {entry("/a/x", 1), entry("/a/y", 2), entry("/b/x", 1), entry("/b/y", 2)},
       {"/a/x", "/b/x", "/a/y", "/b/y"}},
      {"one entry", {entry("/a/x", 1)}, {}},
      {"no entries", {}, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.dupes, find(c.entries).dupes);
  }
}

TEST(FindDupes, ExcludedEntriesNeverEnterAndCanBreakTheAnchor) {
  const std::vector<FileEntry> three = {entry("/a/x", 7), entry("/b/x", 7), entry("/c/x", 7)};
  EXPECT_EQ((Names{"/a/x", "/b/x", "/c/x"}), find(three).dupes);
  EXPECT_EQ((Names{"/b/x", "/c/x"}), find(three, DUPE_SIZE, {"/A/*"}).dupes);
  EXPECT_EQ((Names{"/a/x", "/b/x"}), find(three, DUPE_SIZE, {"/C/*"}).dupes);
  EXPECT_EQ((Names{}), find(three, DUPE_SIZE, {"/B/*"}).dupes);
}

TEST(FindDupes, CriteriaSelectWhatMustAgree) {
  FileEntry a = entry("/a/x", 7, 0x20);
  FileEntry b = entry("/b/x", 9, 0x20);
  EXPECT_EQ((Names{}), find({a, b}, DUPE_SIZE).dupes);
  EXPECT_EQ((Names{"/a/x", "/b/x"}), find({a, b}, 0).dupes);  // no keyword: name alone

  FileEntry dated = entry("/b/x", 7, 0x20);
  ++dated.wr_date;  // a day later
  EXPECT_EQ((Names{"/a/x", "/b/x"}), find({a, dated}, DUPE_SIZE).dupes);
  EXPECT_EQ((Names{}), find({a, dated}, DUPE_SIZE | DUPE_DATE).dupes);

  FileEntry timed = entry("/b/x", 7, 0x20);
  ++timed.wr_time;  // two seconds later
  EXPECT_EQ((Names{}), find({a, timed}, DUPE_TIME).dupes);
  EXPECT_EQ((Names{"/a/x", "/b/x"}), find({a, timed}, DUPE_DATE).dupes);

  // Attributes without the checksum flag.
  EXPECT_EQ((Names{"/a/x", "/b/x"}),
            find({a, entry("/b/x", 7, 0xA0, 5)}, DUPE_ATTR).dupes);
  EXPECT_EQ((Names{}), find({a, entry("/b/x", 7, 0x21)}, DUPE_ATTR).dupes);
}

TEST(FindDupes, ChecksumCriterionNeedsAnEqualChecksumOnBothSides) {
  struct Case {
    const char* what;
    FileEntry a, b;
    bool match;
  } cases[] = {
      {"equal checksums", entry("/a/x", 7, 0x80, 42), entry("/b/x", 7, 0x80, 42), true},
      {"different checksums", entry("/a/x", 7, 0x80, 42), entry("/b/x", 7, 0x80, 43), false},
      {"one without", entry("/a/x", 7, 0x80, 0), entry("/b/x", 7, 0x00, 0), false},
      {"neither has one", entry("/a/x", 7), entry("/b/x", 7), false},
      {"two empty files", entry("/a/x", 0), entry("/b/x", 0), true},
      {"empty file and a checksum of 0", entry("/a/x", 0), entry("/b/x", 7, 0x80, 0), true},
      {"empty file and another checksum", entry("/a/x", 0), entry("/b/x", 7, 0x80, 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.match, dupes_match(c.a, c.b, DUPE_CRC));
    EXPECT_EQ(c.match ? 2u : 0u, find({c.a, c.b}, DUPE_CRC).dupes.size());
  }
}

TEST(FindDupes, SortsStablySoEqualNamesKeepTheirPathOrder) {
  // 60 files named x in path order, other names in between; only the first two have
  // size 1. An unstable sort would put another x first and lose the group.
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    paths.push_back("/d" + std::to_string(100 + i) + "/x");
    paths.push_back("/d" + std::to_string(100 + i) + "/y" + std::to_string(i));
  }
  std::vector<FileEntry> entries;
  for (size_t i = 0; i < paths.size(); ++i)
    entries.push_back(entry(paths[i], i < 4 ? 1 : 1000 + static_cast<uint32_t>(i)));

  FakePlatform fake;
  Image image;
  image.entries = entries;
  RunSettings settings;
  std::vector<FileEntry> dupes;
  ASSERT_FALSE(finddupes(fake, image, settings, {}, dupes).failed());
  EXPECT_EQ((Names{"/d100/x", "/d101/x"}), names_of(dupes));
  for (int i = 0; i < 60; ++i)
    EXPECT_EQ("/d" + std::to_string(100 + i) + "/x", image.entries[static_cast<size_t>(i)].name);
}

TEST(FindDupes, PrintsItsLineAndTheReportHeading) {
  FakePlatform fake;
  fake.add_dir("/r");
  int err = 0;
  ReportFile report(fake.open_truncate("/r/report.txt", err));
  Image image;
  image.entries = {entry("/a/x", 7), entry("/b/x", 7)};
  RunSettings settings;
  std::vector<FileEntry> dupes;
  ASSERT_FALSE(
      finddupes(fake, image, settings, [&] { listdupes_heading(report); }, dupes).failed());
  EXPECT_EQ("Scaning for duplicates...\n", fake.output);
  EXPECT_EQ("\nDuplicates:\n\n", fake.bytes_of("/r/report.txt"));

  EXPECT_EQ("Scaning for duplicates...\n", find({}).output);
}

}  // namespace
}  // namespace zantor

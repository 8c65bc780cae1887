// HASH in the checksum pass against the fake platform: the strong hash of every file the
// pass reads comes from the same read as its CRC-32, under the same rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/digest.h"
#include "core/watch.h"
#include "fake/fake_platform.h"
#include "scan/checksum.h"
#include "scan/progress.h"
#include "scan/walk.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::FakePlatform;
using testing::pseudo_random_bytes;

std::string hash_of(DigestKind kind, const std::string& bytes) {
  Digest d(kind);
  d.update(bytes);
  std::string out(d.size(), '\0');
  d.finish(reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

class HashPassTest : public ::testing::Test {
 protected:
  // A file of the tree, and its entry, as the walk leaves them.
  void add(const std::string& path, std::string bytes) {
    fake.add_file(path, bytes);
    files.push_back({path, std::move(bytes)});
  }

  // Walks /t/ as a run does, gives the image a watch table of `words`, and runs the pass.
  void pass(unsigned words, unsigned threads) {
    current = Image();
    Walk walk(fake, fake, current, 10000, {});
    ASSERT_EQ(WalkOutcome::kWalked, walk.GetFileList("/t/", "*"));
    std::sort(current.entries.begin(), current.entries.end(), compare_less);
    current.watch.reset(words);
    Watched stat;
    stat.have = kHaveStat;
    for (size_t i = 0; i < current.entries.size(); ++i) ASSERT_TRUE(current.watch.append(stat));
    ProgressLine progress(fake, fake);
    ASSERT_FALSE(crcimage(fake, fake, current, walk.roots(), {"*"}, progress, threads).failed());
  }

  // The hash the table holds for `path`, or empty when it holds none.
  std::string hash_at(const std::string& path) const {
    for (size_t i = 0; i < current.entries.size(); ++i) {
      if (current.entries[i].name != path) continue;
      const Watched w = current.watch.get(i);
      if ((w.have & kHaveHash) == 0) return "";
      return std::string(reinterpret_cast<const char*>(w.hash.data()),
                         hash_size(current.watch.words()));
    }
    ADD_FAILURE() << path << " is not in the image";
    return "";
  }

  FakePlatform fake;
  Image current;
  std::vector<std::pair<std::string, std::string>> files;
};

TEST_F(HashPassTest, EveryFileReadGetsTheHashOfItsWholeContents) {
  constexpr uint64_t kMiB = 1048576;
  add("/t/abc", "abc");
  add("/t/whole", pseudo_random_bytes(kMiB, 1));          // one read
  add("/t/blocks", pseudo_random_bytes(kMiB + 4097, 2));  // read in blocks
  std::string sparse = pseudo_random_bytes(5 * kMiB, 3);  // holes between data, and last
  sparse.replace(4096, 2 * kMiB, 2 * kMiB, '\0');
  sparse.replace(3 * kMiB, 2 * kMiB, 2 * kMiB, '\0');
  add("/t/sparse", sparse);
  fake.nodes["/t/sparse"].holes = {{4096, 4096 + 2 * kMiB}, {3 * kMiB, 5 * kMiB}};
  add("/t/linked", "one file, three names");
  fake.add_hard_link("/t/x/second", "/t/linked");
  fake.add_hard_link("/t/y/third", "/t/linked");
  files.push_back({"/t/x/second", "one file, three names"});
  files.push_back({"/t/y/third", "one file, three names"});

  for (DigestKind kind : {DigestKind::kSha256, DigestKind::kSha512}) {
    const unsigned word = kind == DigestKind::kSha256 ? kWatchSha256 : kWatchSha512;
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::to_string(word) + " " + std::to_string(threads));
      fake.opened_deny_write.clear();
      pass(kWatchOwner | word, threads);
      for (const auto& [path, bytes] : files) EXPECT_EQ(hash_of(kind, bytes), hash_at(path)) << path;
      // Each file read once, whatever its number of names.
      EXPECT_EQ(5u, fake.opened_deny_write.size());
    }
  }
}

// A file without a checksum gets no hash, and a file given up while read leaves nothing
// behind in the digest for the next one.
TEST_F(HashPassTest, NoChecksumNoHashAndAFileGivenUpLeavesNothingForTheNext) {
  add("/t/a-changing", pseudo_random_bytes(2 * 1048576 + 1, 4));
  fake.nodes["/t/a-changing"].changes_while_read = true;
  add("/t/b-locked", "held open for writing");
  fake.nodes["/t/b-locked"].write_locked = true;
  add("/t/c-cut", pseudo_random_bytes(3 * 1048576, 5));
  fake.nodes["/t/c-cut"].read_error_at = 1048576 + 10;
  fake.nodes["/t/c-cut"].read_error = 0;  // the file ends there: cut short since the walk
  add("/t/d-plain", "after the others");
  add("/t/e-empty", "");
  pass(kWatchSha256, 1);
  EXPECT_EQ("", hash_at("/t/a-changing"));
  EXPECT_EQ("", hash_at("/t/b-locked"));
  EXPECT_EQ("", hash_at("/t/c-cut"));
  EXPECT_EQ("", hash_at("/t/e-empty"));  // size 0: never opened, no checksum either
  EXPECT_EQ(hash_of(DigestKind::kSha256, "after the others"), hash_at("/t/d-plain"));
  for (const FileEntry& e : current.entries)
    EXPECT_EQ(e.name == "/t/d-plain", (e.attrib & ATTRIB_HAS_CRC) != 0) << e.name;
}

// Without a hash among the words, or without a table, the pass is what it always was.
TEST_F(HashPassTest, WithoutAHashWordNothingIsHashed) {
  add("/t/f", "contents");
  pass(kWatchOwner | kWatchMode, 1);
  EXPECT_EQ(0, current.watch.get(0).have & kHaveHash);
  EXPECT_NE(0, current.entries[0].attrib & ATTRIB_HAS_CRC);
}

}  // namespace
}  // namespace zantor

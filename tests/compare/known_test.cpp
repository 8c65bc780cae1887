// KNOWN's verdicts against the fake platform: which listed files a line explains, and
// what the run says of KNOWN files it cannot read whole.
#include "compare/known.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "codec/crc32.h"
#include "codec/digest.h"
#include "codec/sha256sum.h"
#include "fake/fake_platform.h"
#include "scan/walk.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::entry;
using testing::FakePlatform;

// A digest of 32 bytes `b`.
std::array<unsigned char, 32> digest_of(unsigned char b) {
  std::array<unsigned char, 32> d;
  d.fill(b);
  return d;
}

std::string line(unsigned char b, const std::string& path) {
  return sha256sum_line(digest_of(b).data(), path);
}

// Two added files (/t/a hashed 0xaa, /t/n without a hash) and one changed pair (/t/b,
// now hashed 0xbb), with the watched hashes of HASH sha256.
class KnownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lists.addedList = {entry(names, "/t/a", 1), entry(names, "/t/n", 1)};
    lists.changedList = {entry(names, "/t/b", 1), entry(names, "/t/b", 2)};
    lists.watched.added.reset(kWatchSha256);
    lists.watched.current.reset(kWatchSha256);
    Watched hashed;
    hashed.have = kHaveHash;
    std::copy_n(digest_of(0xaa).begin(), 32, hashed.hash.begin());
    ASSERT_TRUE(lists.watched.added.append(hashed));
    ASSERT_TRUE(lists.watched.added.append(Watched{}));
    std::copy_n(digest_of(0xbb).begin(), 32, hashed.hash.begin());
    ASSERT_TRUE(lists.watched.current.append(hashed));
  }

  std::string judge(const std::vector<std::string>& files) {
    fake.output.clear();
    EXPECT_FALSE(judge_known(fake, fake, fake, files, roots, lists).failed());
    return fake.output;
  }
  std::string verdicts() const {
    auto name = [](const std::string* f) { return f ? *f : std::string("-"); };
    return name(lists.known.of_added(0)) + " " + name(lists.known.of_added(1)) + " " +
           name(lists.known.of_changed(0));
  }

  FakePlatform fake;
  NameStore names;
  ChangeLists lists;
  ScanRoots roots;
};

TEST_F(KnownTest, AMatchingLineExplainsItsFileADifferingOrMissingOneDoesNot) {
  fake.add_file("/k/vendor", line(0xaa, "/t/a") + line(0x01, "/t/b") + line(0xbb, "/t/gone"));
  fake.add_file("/k/golden", line(0xbb, "/t/b") + line(0xaa, "/t/b"));
  EXPECT_EQ("", judge({"/k/vendor", "/k/golden"}));
  // /t/n has no hash and is no regular file the walk saw: no verdict, nothing opened.
  EXPECT_EQ("/k/vendor - /k/golden", verdicts());
  EXPECT_EQ(fake.operations.size(), fake.first_operation("open_deny_write"));

  // The first file in the order of the lines names the verdict.
  fake.add_file("/k/first", line(0xbb, "/t/b"));
  judge({"/k/first", "/k/vendor", "/k/golden"});
  EXPECT_EQ("/k/vendor - /k/first", verdicts());

  // The same path, spelt otherwise, is another path.
  fake.add_file("/k/relative", line(0xaa, "t/a") + line(0xaa, "/t//a") + line(0xbb, "/t/b/"));
  judge({"/k/relative"});
  EXPECT_EQ("- - -", verdicts());
}

// Without a watched hash, the digest is read from the file below its SCAN directory, and
// only for a file a line names; one whose contents are no longer those of its checksum (it
// changed after the checksum pass) gets no verdict.
TEST_F(KnownTest, WithoutAWatchedHashTheFileItselfIsRead) {
  const std::string contents = "new\n";
  fake.add_file("/t/n", contents);
  int err = 0;
  roots.push_back({"/t/", fake.open_directory("/t/", err)});
  ASSERT_TRUE(roots.back().dir);
  Digest digest(DigestKind::kSha256);
  digest.update(contents);
  unsigned char sha[kSha256Size];
  digest.finish(sha);
  fake.add_file("/k/list", sha256sum_line(sha, "/t/n"));
  FileEntry& n = lists.addedList[1];
  n.regular = true;
  n.scan_root = 0;
  struct Case {
    const char* what;
    bool checksummed;
    uint32_t crc;
    const char* verdict;
  } cases[] = {
      {"no checksum to compare", false, 0, "/k/list"},
      {"the checksum of its contents", true, crc32_update(0, contents.data(), contents.size()),
       "/k/list"},
      {"the checksum of other contents", true, 0x12345678, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    n.attrib = c.checksummed ? ATTRIB_HAS_CRC : 0;
    n.crc = c.crc;
    fake.operations.clear();
    EXPECT_EQ("", judge({"/k/list"}));
    EXPECT_EQ(std::string("- ") + c.verdict + " -", verdicts());
    // Only the file a line names was opened: /t/a has its watched hash.
    EXPECT_EQ(
        1, std::count_if(fake.operations.begin(), fake.operations.end(),
                         [](const std::string& op) { return op.starts_with("open_deny_write"); }));
    EXPECT_GT(fake.operations.size(), fake.first_operation("open_deny_write /t/n"));
  }
}

TEST_F(KnownTest, NothingIsReadWithoutAListedFileToJudge) {
  fake.add_file("/k/vendor", line(0xaa, "/t/a"));
  lists.addedList.clear();
  lists.changedList.clear();
  lists.watched = WatchedLists();
  EXPECT_EQ("", judge({"/k/vendor"}));
  EXPECT_EQ(fake.operations.size(), fake.first_operation("open_sequential"));
  EXPECT_TRUE(lists.known.files.empty());
}

TEST_F(KnownTest, WhatCannotBeReadIsToldAndTheOtherLinesKeepTheirVerdicts) {
  // A line longer than any taken, across the pieces of the reading, lines that are not
  // sha256sum's, good lines, the last without its newline.
  const std::string overlong = "\\" + std::string(3 * 1024 * 1024, 'f') + "\n";
  std::string bad;
  for (int i = 0; i < 8; ++i) bad += "not a line\n";
  bad += "\\" + std::string(64, 'b') + "  /t/b\\q\n";
  for (int i = 0; i < 4; ++i) bad += "not a line\n";
  fake.add_file("/k/hostile",
                "\n" + overlong + bad + line(0xaa, "/t/a") + line(0xbb, "/t/b").substr(0, 70));
  fake.add_file("/k/cut", line(0xbb, "/t/b") + line(0xaa, "/t/a")).read_error_at = 10;
  const std::string told = judge({"/k/missing", "/k/hostile", "/k/cut"});
  std::string expected =
      "KNOWN file /k/missing cannot be read (No such file or directory); it explains no "
      "change.\n"
      "KNOWN file /k/hostile line 2: longer than 4096 characters; left out.\n";
  for (int n = 3; n <= 10; ++n)
    expected += "KNOWN file /k/hostile line " + std::to_string(n) +
                ": not a line of sha256sum (64 hexadecimal digits, two blanks or a blank and "
                "'*', a path); left out.\n";
  expected +=
      "KNOWN file /k/hostile line 11: an escaped path with a backslash before anything but "
      "\\, n or r; left out.\n"
      "KNOWN file /k/hostile: 4 more lines that are not sha256sum's left out.\n"
      "KNOWN file /k/cut cannot be read after line 0 (Input/output error); the lines after "
      "explain no change.\n";
  EXPECT_EQ(expected, told);
  EXPECT_EQ("/k/hostile - /k/hostile", verdicts());
}

}  // namespace
}  // namespace zantor

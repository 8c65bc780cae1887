// The change data file: exact bytes, and how it replaces an earlier one.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "codec/formats.h"
#include "fake/fake_platform.h"
#include "outputs/diffdata.h"
#include "util/file_bytes.h"

namespace zantor {
namespace {

using testing::diffdata_header;
using testing::named;

using testing::FakeNode;
using testing::FakePlatform;

TEST(ChangeData, FirstRunWithoutDuplicateScanIsAHeaderOfZeros) {
  std::string bytes = encode_diffdata(nullptr, nullptr);
  ASSERT_EQ(94u, bytes.size());
  EXPECT_EQ(diffdata_header(0, 0, 0, 0), bytes);
}

TEST(ChangeData, FirstRunWithDuplicateScanFindingNothing) {
  std::vector<FileEntry> none;
  std::string bytes = encode_diffdata(nullptr, &none);
  EXPECT_EQ(diffdata_header(-1, 0, 0, 0), bytes);
  EXPECT_EQ(std::string(4, '\xff'), bytes.substr(14, 4));
}

TEST(ChangeData, OneAddedFileStoresNoName) {
  ChangeLists lists;
  lists.addedList = {named("/t/only.txt")};
  EXPECT_EQ(diffdata_header(0, 0, -1, -1), encode_diffdata(&lists, nullptr));
}

TEST(ChangeData, TwoAddedAndOneChangedFile) {
  ChangeLists lists;
  lists.addedList = {named("/t/a12345/"), named("/t/b1234567/")};  // 10 and 12 bytes
  const std::string changed = "/t/c23456789/1234567";                // 20 bytes
  lists.changedList = {named(changed), named(changed)};
  std::string bytes = encode_diffdata(&lists, nullptr);
  ASSERT_EQ(160u, bytes.size());
  EXPECT_EQ(diffdata_header(0, 1, -1, 1) + "\x0a/t/a12345/" + "\x0c/t/b1234567/" + "\x14" + changed +
                "\x14" + changed,
            bytes);
}

TEST(ChangeData, SectionsComeInTheirOrderWithDuplicatesLast) {
  ChangeLists lists;
  lists.addedList = {named("/a1"), named("/a2")};
  lists.deletedList = {named("/d1"), named("/d2"), named("/d3")};
  lists.changedList = {named("/c"), named("/c")};
  std::vector<FileEntry> dupes = {named("/x/n"), named("/y/n")};
  std::string name255(255, 'n');
  name255[0] = '/';
  dupes.push_back(named(name255));
  std::string bytes = encode_diffdata(&lists, &dupes);
  EXPECT_EQ(diffdata_header(2, 1, 2, 1) + "\x03/a1\x03/a2" + "\x03/d1\x03/d2\x03/d3" + "\x02/c\x02/c" +
                "\x04/x/n\x04/y/n" + "\xff" + name255,
            bytes);
}

class WriteChangeData : public ::testing::Test {
 protected:
  FakePlatform fake;
  ChangeLists lists;
  void SetUp() override {
    lists.addedList = {named("/t/a"), named("/t/b")};
    fake.add_file("diffdata.znt", "old contents");
  }
};

TEST_F(WriteChangeData, WritesANewFileAndRenamesItIntoPlace) {
  ASSERT_FALSE(writediffdata(fake, fake, &lists, nullptr).failed());
  EXPECT_EQ(encode_diffdata(&lists, nullptr), fake.bytes_of("diffdata.znt"));
  EXPECT_EQ((std::vector<std::string>{".diffdata.znt.zantor-tmp-000001 -> diffdata.znt"}),
            fake.renames);
  // The mode of the file it replaces (0644 here); a first one is private.
  EXPECT_EQ(0644u, fake.nodes.at("diffdata.znt").mode);
  EXPECT_FALSE(fake.has(".diffdata.znt.zantor-tmp-000001"));
  FakePlatform first;
  first.umask = 0;
  ASSERT_FALSE(writediffdata(first, first, &lists, nullptr).failed());
  EXPECT_EQ(0600u, first.nodes.at("diffdata.znt").mode);
  EXPECT_EQ("", fake.output);  // prints nothing
}

TEST_F(WriteChangeData, EveryFailureEndsTheRunAndKeepsTheOldFile) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> arrange;
    std::string text;
  } cases[] = {
      {"create", [](FakePlatform& f) { f.fail_open[""] = EACCES; },
       "\nError #13 (Permission denied) on change data file writing"},
      {"write", [](FakePlatform& f) { f.fail_write_after = 50; },
       "\nError #28 (No space left on device) on change data file writing"},
      {"flush", [](FakePlatform& f) { f.fail_sync = EIO; },
       "\nError #5 (Input/output error) on change data file writing"},
      {"rename", [](FakePlatform& f) { f.fail_rename["diffdata.znt"] = EBUSY; },
       "\nError #16 (Device or resource busy) on change data file renaming"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform f;
    f.add_file("diffdata.znt", "old contents");
    c.arrange(f);
    Status s = writediffdata(f, f, &lists, nullptr);
    ASSERT_TRUE(s.failed());
    EXPECT_EQ(c.text, s.text());
    EXPECT_EQ("old contents", f.bytes_of("diffdata.znt"));
    EXPECT_FALSE(f.has(".diffdata.znt.zantor-tmp-000001"));  // no temporary file left behind
  }
}

TEST_F(WriteChangeData, TemporaryNameSwappedForALinkChangesNoOtherFile) {
  // Someone who may write the current directory replaces the temporary file's name by a
  // link to a private file of root's, hoping the run will open it up to everyone.
  FakeNode& victim = fake.add_file("/root/secret", "private");
  victim.mode = 0600;
  fake.on_file_op = [&](const std::string& op, const std::string& path) {
    if (op == "created") fake.add_link(path, "/root/secret");
  };
  ASSERT_FALSE(writediffdata(fake, fake, &lists, nullptr).failed());
  EXPECT_EQ(0600u, fake.nodes.at("/root/secret").mode);
  EXPECT_EQ("private", fake.bytes_of("/root/secret"));
}

}  // namespace
}  // namespace zantor

// Where a path leads on the real platform: links followed one name at a time, but only
// those of root or of the process's own user; "." and ".."; names that are not there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "util/temp_dir.h"

namespace zantor {
namespace {

using testing::make_temp_dir;
using testing::remove_temp_dir;

class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made = make_temp_dir("locate");
    ASSERT_NE("", made);
    // The temporary directory itself may be reached through a link (/tmp on some
    // systems): what it leads to is the base of every expected location.
    dir_ = std::filesystem::canonical(made).string();
    std::filesystem::create_directories(dir_ + "/db");
    std::ofstream(dir_ + "/db/z.idx") << "image";
  }
  void TearDown() override { remove_temp_dir(dir_); }
  std::string at(const std::string& relative) const { return dir_ + "/" + relative; }

  std::unique_ptr<Platform> platform_ = make_posix_platform();
  std::string dir_;
};

TEST_F(LocateTest, FollowsLinksAndResolvesDotsNameByName) {
  ASSERT_EQ(0, ::symlink("db", at("dblink").c_str()));
  ASSERT_EQ(0, ::symlink(at("db/z.idx").c_str(), at("imagelink").c_str()));
  ASSERT_EQ(0, ::symlink("imagelink", at("chain").c_str()));
  const Location image = platform_->locate(at("db/z.idx"));
  ASSERT_TRUE(image.exists);
  EXPECT_EQ(at("db/z.idx"), image.path);
  for (const char* path : {"db/z.idx", "dblink/z.idx", "imagelink", "chain", "db/../dblink/./z.idx",
                           "db//z.idx"}) {
    SCOPED_TRACE(path);
    const Location l = platform_->locate(at(path));
    EXPECT_EQ(image.path, l.path);
    EXPECT_TRUE(l.exists);
    EXPECT_EQ(image.id, l.id);
  }
  // A name that is not there yet: the rest as written, after what could be followed.
  const Location lock = platform_->locate(at("dblink/z.idx.lock"));
  EXPECT_FALSE(lock.exists);
  EXPECT_EQ(at("db/z.idx.lock"), lock.path);
  const Location below = platform_->locate(at("dblink/none/../z.idx.lock"));
  EXPECT_EQ(at("db/z.idx.lock"), below.path);
  // A hard link is another path to the same file.
  ASSERT_EQ(0, ::link(at("db/z.idx").c_str(), at("hard").c_str()));
  const Location hard = platform_->locate(at("hard"));
  EXPECT_EQ(at("hard"), hard.path);
  EXPECT_EQ(image.id, hard.id);
}

TEST_F(LocateTest, ARelativePathIsTakenFromTheCurrentDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
  const Location l = platform_->locate("./db/../db/z.idx");
  const Location missing = platform_->locate("diffdata.znt");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(at("db/z.idx"), l.path);
  EXPECT_TRUE(l.exists);
  EXPECT_EQ(at("diffdata.znt"), missing.path);
  EXPECT_FALSE(missing.exists);
}

TEST_F(LocateTest, ALinkAnotherUserOwnsIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  ASSERT_EQ(0, ::symlink(at("db/z.idx").c_str(), at("theirs").c_str()));
  ASSERT_EQ(0, ::lchown(at("theirs").c_str(), 65534, 65534));
  ASSERT_EQ(0, ::symlink("db", at("their-dir").c_str()));
  ASSERT_EQ(0, ::lchown(at("their-dir").c_str(), 65534, 65534));
  const Location link = platform_->locate(at("theirs"));
  EXPECT_EQ(at("theirs"), link.path);  // the link itself
  EXPECT_TRUE(link.exists);
  EXPECT_NE(platform_->locate(at("db/z.idx")).id, link.id);
  // Nothing is looked up through it either.
  EXPECT_EQ(at("their-dir/z.idx"), platform_->locate(at("their-dir/z.idx")).path);
  EXPECT_FALSE(platform_->locate(at("their-dir/z.idx")).exists);
}

// The three walks of an administrator's path (the opens, following a link to its last
// target, and locate) follow at most 40 links on one path, as the kernel does.
TEST_F(LocateTest, EveryWalkOfAPathFollowsAtMostFortyLinks) {
  ASSERT_EQ(0, ::symlink("db/z.idx", at("n1").c_str()));
  for (int n = 2; n <= 41; ++n)
    ASSERT_EQ(
        0, ::symlink(("n" + std::to_string(n - 1)).c_str(), at("n" + std::to_string(n)).c_str()));
  std::string bytes, target;
  EXPECT_EQ(0, platform_->read_file(at("n40"), bytes));
  EXPECT_EQ("image", bytes);
  EXPECT_EQ(ELOOP, platform_->read_file(at("n41"), bytes));
  EXPECT_EQ(0, platform_->resolve_link(at("n40"), target));
  EXPECT_EQ(at("db/z.idx"), target);
  EXPECT_EQ(ELOOP, platform_->resolve_link(at("n41"), target));
  const Location image = platform_->locate(at("n40"));
  EXPECT_EQ(at("db/z.idx"), image.path);
  EXPECT_TRUE(image.exists);
  // The link after the fortieth is taken as it is.
  const Location last = platform_->locate(at("n41"));
  EXPECT_EQ(at("n1"), last.path);
  EXPECT_NE(image.id, last.id);
}

TEST_F(LocateTest, APathThroughADescriptorOfAProcessIsTold) {
  struct Case {
    std::string path;
    DescriptorPath descriptor;
  } cases[] = {
      {"/dev/stdout", DescriptorPath::kStandard},
      {"/dev/stderr", DescriptorPath::kStandard},
      {"/dev/fd/1", DescriptorPath::kStandard},
      {"/proc/self/fd/2", DescriptorPath::kStandard},
      {"/proc/thread-self/fd/1", DescriptorPath::kStandard},
      {"/proc/" + std::to_string(::getpid()) + "/fd/1", DescriptorPath::kStandard},
      {"/dev/fd/5", DescriptorPath::kOther},
      {"/dev/stdin", DescriptorPath::kOther},
      {"/proc/self/fd/0", DescriptorPath::kOther},
      {"/proc/self/fd/1/x", DescriptorPath::kOther},
      {"/proc/1/fd/1", DescriptorPath::kOther},
      {"/proc/self/fdinfo/5", DescriptorPath::kNone},
      {at("db/z.idx"), DescriptorPath::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.descriptor, platform_->locate(c.path).descriptor);
  }
}

}  // namespace
}  // namespace zantor

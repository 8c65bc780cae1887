// The deny-write open and the checksum of real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "image.h"
#include "platform.h"
#include "scan.h"

namespace zantor {
namespace {

class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zantor-platform-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(name));
    dir_ = std::string(name) + "/";
    root_.directory = dir_;
    int err = 0;
    root_.dir = platform_->open_directory(dir_, err);
    ASSERT_NE(nullptr, root_.dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + name, std::ios::binary) << bytes;
    return dir_ + name;
  }

  // The checksum open of a file of the temporary directory, as the walk would have it.
  std::unique_ptr<LockedInput> open(const std::string& path) {
    return platform_->open_deny_write(*root_.dir, path.substr(dir_.size()));
  }

  std::unique_ptr<Platform> platform_ = make_posix_platform();
  std::string dir_;
  ScanRoot root_;
};

TEST_F(PosixFilesTest, ChecksumsOfWholeAndBlockReadFilesMatchZlib) {
  for (size_t length : {size_t{0}, size_t{9}, size_t{1048576}, size_t{1048577}, size_t{1572864}}) {
    SCOPED_TRACE(length);
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    std::string path = write("f" + std::to_string(length), bytes);
    uint32_t crc = 1;
    bool have = false;
    ASSERT_FALSE(filecrc(*platform_, root_, path, crc, have).failed());
    ASSERT_TRUE(have);
    EXPECT_EQ(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                      static_cast<uInt>(bytes.size())),
              crc);
  }
}

TEST_F(PosixFilesTest, DenyWriteOpenRefusesWhatItCannotReadSafely) {
  std::string file = write("plain", "data");
  ASSERT_EQ(0, ::symlink(file.c_str(), (dir_ + "link").c_str()));
  ASSERT_EQ(0, ::mkfifo((dir_ + "fifo").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir((dir_ + "dir").c_str(), 0700));
  EXPECT_NE(nullptr, open(file));
  for (const char* name : {"link", "fifo", "dir", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nullptr, open(dir_ + name));
  }
  // Open for writing elsewhere: the read lease cannot be had.
  int writer = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(nullptr, open(file));
  ::close(writer);
  EXPECT_NE(nullptr, open(file));
}

TEST_F(PosixFilesTest, WriterArrivingDuringTheReadIsSeenAndDoesNotEndTheProgram) {
  std::string file = write("watched", "0123456789");
  auto in = open(file);
  ASSERT_NE(nullptr, in);
  char buffer[16];
  EXPECT_EQ(10u, in->read(0, buffer, sizeof buffer));
  EXPECT_TRUE(in->unchanged());
  // Another process asks to write: the lease holder is signalled and the writer, not
  // willing to wait, is turned away.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    ::_exit(fd < 0 && errno == EWOULDBLOCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(in->unchanged());
}

TEST_F(PosixFilesTest, ChangedFileIsNotUnchanged) {
  std::string file = write("grows", "abc");
  auto in = open(file);
  ASSERT_NE(nullptr, in);
  // New times without opening the file: its times no longer match the ones of the open.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
  EXPECT_FALSE(in->unchanged());
}

}  // namespace
}  // namespace zantor

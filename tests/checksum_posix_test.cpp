// Checksums of sparse files on the real platform: the holes are not read, and the value
// is the CRC-32 of the whole contents.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "image.h"
#include "platform.h"
#include "scan.h"

namespace zantor {
namespace {

// Bytes this process has read so far with read() and pread(), from /proc/self/io.
uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

class SparseChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zantor-sparse-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(name));
    root_.directory = std::string(name) + "/";
    int err = 0;
    root_.dir = platform_->open_directory(root_.directory, err);
    ASSERT_NE(nullptr, root_.dir);
  }
  void TearDown() override {
    std::string command = "rm -rf '" + root_.directory + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << root_.directory;
  }

  std::unique_ptr<Platform> platform_ = make_posix_platform();
  ScanRoot root_;
};

// 2 GiB: as long as a test can read whole for zlib in a few seconds, also under the
// sanitizers, and longer than the 32-bit sizes of the image.
TEST_F(SparseChecksumTest, SparseFileGetsTheChecksumOfItsWholeContentsWithoutReadingHoles) {
  constexpr off_t kLength = off_t{2} << 30;
  const std::string path = root_.directory + "sparse";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::ftruncate(fd, kLength));
  // Data at the start, in the middle at an odd place, over a block boundary, at the end.
  const struct {
    off_t at;
    std::string bytes;
  } pieces[] = {
      {0, "head of the file"},
      {(off_t{1} << 30) + 12345, std::string(70000, 'm')},
      {(off_t{3} << 29) - 3, "across"},
      {kLength - 4, "tail"},
  };
  for (const auto& piece : pieces)
    ASSERT_EQ(static_cast<ssize_t>(piece.bytes.size()),
              ::pwrite(fd, piece.bytes.data(), piece.bytes.size(), piece.at));
  const bool has_holes = ::lseek(fd, 0, SEEK_HOLE) < kLength;

  // The oracle: zlib over a full read, holes and all.
  std::vector<char> block(8 << 20);
  uLong expected = ::crc32(0, nullptr, 0);
  for (off_t at = 0; at < kLength;) {
    ssize_t got = ::pread(fd, block.data(), block.size(), at);
    ASSERT_GT(got, 0);
    expected =
        ::crc32(expected, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(got));
    at += got;
  }
  ::close(fd);

  const uint64_t before = bytes_read_so_far();
  uint32_t crc = 0;
  bool have = false;
  ASSERT_FALSE(filecrc(*platform_, root_, path, crc, have).failed());
  const uint64_t read = bytes_read_so_far() - before;
  ASSERT_TRUE(have);
  EXPECT_EQ(static_cast<uint32_t>(expected), crc);
  if (has_holes) {
    // Each piece of data costs at most a block or so, whatever the length of the file.
    EXPECT_LT(read, uint64_t{8} << 20) << "bytes read";
  } else {
    std::cout << "The file system of " << path << " reports no holes: all was read.\n";
  }
}

}  // namespace
}  // namespace zantor

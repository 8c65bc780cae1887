// Checksums on the real platform: sparse files, whose holes are not read while the value
// is the CRC-32 of the whole contents; the pass with several readers, which gives what
// the pass with one gives; and files put in another's place between the walk and the
// pass, which are never read under the walk's record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "scan/checksum.h"
#include "scan/progress.h"
#include "scan/walk.h"
#include "text/display.h"
#include "util/temp_dir.h"

namespace zantor {
namespace {

using testing::make_temp_dir;
using testing::remove_temp_dir;

// Bytes this process has read so far with read() and pread(), from /proc/self/io.
uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

class ChecksumPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made = make_temp_dir("sparse");
    ASSERT_NE("", made);
    root_.directory = made + "/";
    int err = 0;
    root_.dir = platform_->open_directory(root_.directory, err);
    ASSERT_NE(nullptr, root_.dir);
  }
  void TearDown() override { remove_temp_dir(root_.directory); }

  std::unique_ptr<Platform> platform_ = make_posix_platform();
  ScanRoot root_;
};

// 2 GiB: as long as a test can read whole for zlib in a few seconds, also under the
// sanitizers, and longer than the 32-bit sizes of the image.
TEST_F(ChecksumPosixTest, SparseFileGetsTheChecksumOfItsWholeContentsWithoutReadingHoles) {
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

// A tree of every kind of file the pass meets, walked for real, then checksummed with one
// reader and with several: the images are the same, and what could be read has the
// CRC-32 of its contents.
TEST_F(ChecksumPosixTest, SeveralReadersGiveTheImageOfOneReader) {
  const std::string top = root_.directory;
  auto put = [&](const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    int fd = ::open((top + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
    ::close(fd);
    ASSERT_EQ(0, ::chmod((top + name).c_str(), mode));
  };
  std::vector<std::string> writing;  // held open for writing, and written, during the passes
  std::string contents;
  for (int d = 0; d < 6; ++d) {
    const std::string dir = "d" + std::to_string(d) + "/";
    ASSERT_EQ(0, ::mkdir((top + dir).c_str(), 0755));
    for (int i = 0; i < 60; ++i) {
      const std::string name = dir + "f" + std::to_string(i);
      contents.assign(static_cast<size_t>((i * 7919 + d) % 5000), static_cast<char>('a' + i % 26));
      const int kind = i % 10;
      if (kind == 0) {
        put(name, "");  // empty: never opened
      } else if (kind == 1) {
        put(name, contents, 0);  // unreadable (but to root)
      } else if (kind == 2) {
        ASSERT_EQ(0, ::mkfifo((top + name).c_str(), 0644));
      } else if (kind == 3) {
        put(name, contents);
        writing.push_back(top + name);
      } else if (kind == 4) {
        put(name, std::string(1048576 + 4096 * i, 'L'));  // read in blocks
      } else {
        put(name, contents);
      }
    }
  }
  // Files that change all through the passes: open for writing, so never read.
  std::vector<int> writers;
  for (const std::string& path : writing) writers.push_back(::open(path.c_str(), O_WRONLY));
  std::atomic<bool> stop = false;
  std::thread changer([&] {
    while (!stop) {
      for (int fd : writers) ASSERT_EQ(1, ::write(fd, "+", 1));
      std::this_thread::yield();
    }
  });

  RunSettings settings;
  settings.includeList = {{top, "*"}};
  ProgressLine progress(*platform_, *platform_);
  Image one;
  ScanRoots roots;
  ASSERT_FALSE(
      buildimage(*platform_, *platform_, *platform_, settings, progress, one, roots).failed());
  ASSERT_EQ(360, one.last_index() + 1);
  Image walked;
  walked.entries = one.entries;  // names stay in `one`
  ASSERT_FALSE(crcimage(*platform_, *platform_, one, roots, {"*"}, progress, 1).failed());

  for (unsigned threads : {2u, 4u, 9u}) {
    SCOPED_TRACE(threads);
    Image several;
    several.entries = walked.entries;
    ASSERT_FALSE(
        crcimage(*platform_, *platform_, several, roots, {"*"}, progress, threads).failed());
    for (size_t i = 0; i < one.entries.size(); ++i) {
      SCOPED_TRACE(one.entries[i].name);
      EXPECT_EQ(one.entries[i].crc, several.entries[i].crc);
      EXPECT_EQ(one.entries[i].attrib, several.entries[i].attrib);
    }
  }
  stop = true;
  changer.join();
  for (int fd : writers) ::close(fd);

  // What one reader made: a checksum for exactly the readable regular files.
  for (const FileEntry& e : one.entries) {
    SCOPED_TRACE(e.name);
    const int i = std::stoi(std::string(e.name.substr(e.name.rfind('f') + 1)));
    const bool readable =
        i % 10 != 0 && i % 10 != 2 && i % 10 != 3 && (i % 10 != 1 || ::geteuid() == 0);
    EXPECT_EQ(readable, (e.attrib & ATTRIB_HAS_CRC) != 0);
    if (!readable) continue;
    std::ifstream in(std::string(e.name), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                            static_cast<uInt>(bytes.size()))),
              e.crc);
  }
}

// Between the walk and the pass, each name below is given to something else: a new file
// renamed over it (one name, and one name of two), a FIFO, a link, a link in the place of
// its directory. Each is "replaced" and gets no checksum; the other name of the file of
// two keeps leading to it and gets its checksum.
TEST_F(ChecksumPosixTest, WhatIsPutInAFilesPlaceAfterTheWalkIsNeverReadForIt) {
  const std::string top = root_.directory + "t/";
  ASSERT_EQ(0, ::mkdir(top.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((top + "d").c_str(), 0755));
  const auto put = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  };
  for (const char* name : {"fifo", "link", "one", "d/file", "zz"}) put(top + name, "original");
  put(top + "l1", "two names");
  ASSERT_EQ(0, ::link((top + "l1").c_str(), (top + "l2").c_str()));
  put(root_.directory + "secret", "outside");

  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    RunSettings settings;
    settings.includeList = {{top, "*"}};
    settings.crcScan = true;  // the walk keeps every file's identity for the pass
    ProgressLine progress(*platform_, *platform_);
    Image image;
    ScanRoots roots;
    ASSERT_FALSE(
        buildimage(*platform_, *platform_, *platform_, settings, progress, image, roots).failed());
    ASSERT_EQ(image.entries.size(), image.ids.size());

    // Same size, so that nothing but the identity tells.
    for (const char* name : {"one", "l1"}) {
      put(top + name + ".new", "REPLACED");
      ASSERT_EQ(0, ::rename((top + name + ".new").c_str(), (top + name).c_str()));
    }
    ASSERT_EQ(0, ::unlink((top + "fifo").c_str()));
    ASSERT_EQ(0, ::mkfifo((top + "fifo").c_str(), 0644));
    ASSERT_EQ(0, ::unlink((top + "link").c_str()));
    ASSERT_EQ(0, ::symlink((root_.directory + "secret").c_str(), (top + "link").c_str()));
    ASSERT_EQ(0, ::rename((top + "d").c_str(), (top + "d.old").c_str()));
    ASSERT_EQ(0, ::symlink((top + "d.old").c_str(), (top + "d").c_str()));

    std::vector<Unchecksummed> unread;
    ASSERT_FALSE(crcimage(*platform_, *platform_, image, roots, {"*"}, progress, threads,
                          allocate_crc_buffer, &unread)
                     .failed());
    std::vector<std::string> lines;
    for (const Unchecksummed& u : unread) lines.push_back(skipped_line(not_checksummed(image, u)));
    EXPECT_EQ((std::vector<std::string>{
                  "Not checksummed (replaced): " + shown(top) + "d/file",
                  "Not checksummed (replaced): " + shown(top) + "fifo",
                  "Not checksummed (replaced): " + shown(top) + "l1",
                  "Not checksummed (replaced): " + shown(top) + "link",
                  "Not checksummed (replaced): " + shown(top) + "one",
              }),
              lines);
    const uint32_t two_names =
        static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>("two names"), 9));
    const uint32_t original =
        static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>("original"), 8));
    for (const FileEntry& e : image.entries) {
      SCOPED_TRACE(e.name);
      const bool l2 = e.name == top + "l2", zz = e.name == top + "zz";
      EXPECT_EQ(l2 || zz, (e.attrib & ATTRIB_HAS_CRC) != 0);
      if (l2 || zz) {
        EXPECT_EQ(l2 ? two_names : original, e.crc);
      }
    }

    // As they were, for the next round.
    ASSERT_EQ(0, ::unlink((top + "d").c_str()));
    ASSERT_EQ(0, ::rename((top + "d.old").c_str(), (top + "d").c_str()));
    for (const char* name : {"fifo", "link", "one", "l1", "l2"})
      ASSERT_EQ(0, ::unlink((top + name).c_str()));
    for (const char* name : {"fifo", "link", "one"}) put(top + name, "original");
    put(top + "l1", "two names");
    ASSERT_EQ(0, ::link((top + "l1").c_str(), (top + "l2").c_str()));
  }
}

}  // namespace
}  // namespace zantor

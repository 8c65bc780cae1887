// Checksums: the CRC-32 itself against known answers and zlib, and the checksum pass
// over an image against the fake platform.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>

#include "crc32.h"
#include "fake_platform.h"
#include "image.h"
#include "progress.h"
#include "scan.h"

namespace zantor {
namespace {

using testing::FakeNode;
using testing::FakePlatform;

std::string pseudo_random_bytes(size_t n, uint32_t seed) {
  std::string bytes(n, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

uint32_t zlib_crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

TEST(Crc32, ZerosByArithmeticEqualZerosRead) {
  const std::string zeros(5 * 1048576 + 3, '\0');
  for (uint32_t start : {0u, 0xCBF43926u, 0xFFFFFFFFu, 0x12345678u}) {
    for (size_t count : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{255}, size_t{4096},
                         size_t{65537}, zeros.size()}) {
      SCOPED_TRACE(std::to_string(start) + " + " + std::to_string(count) + " zeros");
      EXPECT_EQ(
          ::crc32(start, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(count)),
          crc32_zeros(start, count));
    }
  }
  // Beyond what is read in the test: 64 GiB of zeros is 8 GiB twice, which zlib's
  // combination of two pieces confirms.
  const uint32_t eight = crc32_zeros(0, uint64_t{8} << 30);
  EXPECT_EQ(static_cast<uint32_t>(::crc32_combine(eight, eight, z_off_t{8} << 30)),
            crc32_zeros(0, uint64_t{16} << 30));
  EXPECT_EQ(crc32_zeros(crc32_zeros(0x1234u, uint64_t{1} << 35), uint64_t{1} << 35),
            crc32_zeros(0x1234u, uint64_t{1} << 36));
}

TEST(Crc32, KnownAnswers) {
  EXPECT_EQ(0xCBF43926u, crc32_update(0, "123456789", 9));
  EXPECT_EQ(0u, crc32_update(0, "", 0));
  EXPECT_EQ(0u, crc32_update(0, nullptr, 0));
  // Continued over pieces, the value is that of the whole.
  uint32_t r = crc32_update(0, "1234", 4);
  EXPECT_EQ(0xCBF43926u, crc32_update(r, "56789", 5));
}

class CrcPassTest : public ::testing::Test {
 protected:
  // Adds a file to the fake tree and an entry for it to the current image, as the walk
  // of the tree "/t/" would have made it.
  FileEntry& add(const std::string& path, std::string bytes) {
    FileEntry e;
    EXPECT_TRUE(current.names.add(path, e.name));
    e.size = static_cast<uint32_t>(bytes.size());
    e.attrib = 0x20;
    e.regular = true;
    fake.add_file(path, std::move(bytes));
    current.entries.push_back(e);
    return current.entries.back();
  }
  Status pass(const std::vector<std::string>& patterns,
              CrcBufferAllocator allocate = allocate_crc_buffer, unsigned threads = 1) {
    ProgressLine progress(fake);
    ScanRoots roots(1);
    roots[0].directory = "/t/";
    int err = 0;
    roots[0].dir = fake.open_directory("/t/", err);
    return crcimage(fake, current, roots, patterns, progress, threads, allocate);
  }

  FakePlatform fake;
  Image current;
};

TEST_F(CrcPassTest, WholeFileAndBlockReadsGiveTheStandardCrc) {
  struct Case {
    size_t length;
    std::vector<size_t> reads;
  } cases[] = {
      {9, {9}},
      {1048576, {1048576}},                 // one piece
      {1048577, {524288, 524288, 1}},       // blocks, the last of one byte
      {1572864, {524288, 524288, 524288}},  // three full blocks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    fake = FakePlatform();
    current = Image();
    std::string bytes = c.length == 9 ? std::string("123456789")
                                      : pseudo_random_bytes(c.length, static_cast<uint32_t>(c.length));
    add("/t/file.bin", bytes);
    ASSERT_FALSE(pass({"*"}).failed());
    EXPECT_EQ(c.reads, fake.deny_write_reads);
    EXPECT_EQ(zlib_crc(bytes), current.entries[0].crc);
    EXPECT_EQ(0x20 | ATTRIB_HAS_CRC, current.entries[0].attrib);
  }
  EXPECT_EQ(0xCBF43926u, zlib_crc("123456789"));  // the oracle agrees with the known answer
}

TEST_F(CrcPassTest, FirstMatchingPatternDecidesAndSizeZeroIsNeverOpened) {
  fake.terminal = true;
  add("/t/a.txt", "alpha");
  add("/t/empty.txt", "");
  add("/t/Mixed.Doc", "mixed");
  add("/t/skip.bin", "nope");
  ASSERT_FALSE(pass({"*.TXT", "*A*", "*.DOC"}).failed());
  // a.txt matches two patterns and is opened once; the upper-cased path matches.
  EXPECT_EQ((std::vector<std::string>{"/t/a.txt", "/t/Mixed.Doc"}), fake.opened_deny_write);
  // The progress line shows each attempted path once, in its own case.
  EXPECT_EQ(2, fake.console_writes);
  EXPECT_EQ(progress_cells("/t/Mixed.Doc").substr(0, 80), fake.screen[0]);
  EXPECT_EQ(zlib_crc("alpha"), current.entries[0].crc);
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(0u, current.entries[i].crc);
    EXPECT_EQ(0x20, current.entries[i].attrib);
  }
  EXPECT_EQ("", fake.output);
}

TEST_F(CrcPassTest, FilesThatCannotBeReadSafelyGetNoChecksumAndNoMessage) {
  fake.terminal = true;
  add("/t/gone", "x");
  fake.nodes.erase("/t/gone");
  add("/t/locked", "being written");
  fake.nodes["/t/locked"].write_locked = true;
  add("/t/changing", "grows");
  fake.nodes["/t/changing"].changes_while_read = true;
  add("/t/bad-sector", pseudo_random_bytes(2000000, 1));
  fake.nodes["/t/bad-sector"].read_error_at = 600000;
  add("/t/fine", "fine");
  ASSERT_FALSE(pass({"*"}).failed());
  for (size_t i = 0; i + 1 < current.entries.size(); ++i) {
    SCOPED_TRACE(current.entries[i].name);
    EXPECT_EQ(0u, current.entries[i].crc);
    EXPECT_EQ(0x20, current.entries[i].attrib);
  }
  EXPECT_EQ(ATTRIB_HAS_CRC | 0x20, current.entries.back().attrib);
  EXPECT_EQ(5, fake.console_writes);  // every attempt shows, opened or not
  EXPECT_EQ("", fake.output);
}

TEST_F(CrcPassTest, NoBufferEndsTheRunNamingTheFile) {
  auto no_memory = [](size_t) -> char* { return nullptr; };
  add("/t/sm\ball", "abc");
  Status s = pass({"*"}, no_memory);
  EXPECT_EQ("\nError #12 (Cannot allocate memory) on CRC buffer allocation (file /t/sm\\010all)",
            s.text());

  current = Image();
  add("/t/large", std::string(1048577, 'x'));
  s = pass({"*"}, no_memory);
  EXPECT_EQ(
      "\nError #12 (Cannot allocate memory) on CRC buffer block allocation (file /t/large)",
      s.text());
}

// Buffers for files of 9 and 7 bytes cannot be had.
char* no_buffer_for_9_or_7(size_t size) {
  return size == 9 || size == 7 ? nullptr : allocate_crc_buffer(size);
}

TEST_F(CrcPassTest, SeveralReadersReportTheFirstFailureInImageOrder) {
  for (unsigned threads : {1u, 2u, 4u, 16u}) {
    SCOPED_TRACE(threads);
    for (int round = 0; round < 20; ++round) {
      fake = FakePlatform();
      current = Image();
      // Of the two files that fail, the one later in the image sits in an early batch of
      // a thread's, the first far behind many files.
      for (int i = 0; i < 400; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/t/f%03d", i);
        add(name, i == 300 ? "123456789" : i == 5 ? "1234567" : "12345");
      }
      Status s = pass({"*"}, no_buffer_for_9_or_7, threads);
      ASSERT_EQ("\nError #12 (Cannot allocate memory) on CRC buffer allocation (file /t/f005)",
                s.text());
      // Everything before the failure was done, as by one reader.
      for (int i = 0; i < 5; ++i) ASSERT_EQ(0x20 | ATTRIB_HAS_CRC, current.entries[i].attrib);
    }
  }
}

TEST_F(CrcPassTest, SeveralReadersGiveWhatOneReaderGives) {
  auto arrange = [this] {
    fake = FakePlatform();
    current = Image();
    for (int i = 0; i < 300; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/t/d%d/f%03d%s", i % 3, i, i % 4 == 0 ? ".txt" : ".bin");
      FileEntry& e = add(name, pseudo_random_bytes(static_cast<size_t>(i * 37 % 3000), i));
      FakeNode& node = fake.nodes[name];
      const int kind = i % 11;
      if (kind == 1) node.write_locked = true;
      if (kind == 2) node.changes_while_read = true;
      if (kind == 3) node.read_error_at = 10;
      if (kind == 4) {  // a FIFO
        e.regular = false;
        node.special = true;
      }
      if (kind == 5) fake.nodes.erase(name);  // gone since the walk
    }
    add("/t/large", pseudo_random_bytes(3 * 1048576 + 5, 99));
  };
  arrange();
  ASSERT_FALSE(pass({"*.TXT", "*/D1/*", "*LARGE"}).failed());
  struct Outcome {
    std::string name;
    uint32_t crc;
    uint8_t attrib;
  };
  std::vector<Outcome> one;
  size_t with_crc = 0;
  for (const FileEntry& e : current.entries) {
    one.push_back({std::string(e.name), e.crc, e.attrib});
    with_crc += (e.attrib & ATTRIB_HAS_CRC) ? 1 : 0;
  }
  EXPECT_GT(with_crc, 50u);
  for (unsigned threads : {2u, 5u, 32u}) {
    SCOPED_TRACE(threads);
    arrange();
    fake.terminal = true;
    ASSERT_FALSE(pass({"*.TXT", "*/D1/*", "*LARGE"}, allocate_crc_buffer, threads).failed());
    ASSERT_EQ(one.size(), current.entries.size());
    for (size_t i = 0; i < one.size(); ++i) {
      SCOPED_TRACE(one[i].name);
      EXPECT_EQ(one[i].name, current.entries[i].name);
      EXPECT_EQ(one[i].crc, current.entries[i].crc);
      EXPECT_EQ(one[i].attrib, current.entries[i].attrib);
    }
    EXPECT_EQ("", fake.output);
  }
}

TEST_F(CrcPassTest, FileEmptiedSinceTheScanGetsTheCrcOfNoBytes) {
  add("/t/emptied", "was here");
  fake.nodes["/t/emptied"].bytes.clear();
  ASSERT_FALSE(pass({"*"}).failed());
  EXPECT_EQ(0u, current.entries[0].crc);
  EXPECT_EQ(0x20 | ATTRIB_HAS_CRC, current.entries[0].attrib);
}

TEST_F(CrcPassTest, OnlyWhatTheWalkSawAsARegularFileIsOpened) {
  fake.terminal = true;
  add("/t/link", "/etc/shadow").regular = false;
  fake.nodes["/t/link"].link = "/etc/shadow";
  add("/t/fifo", "").regular = false;
  current.entries.back().size = 10;
  add("/t/file", "data");
  ASSERT_FALSE(pass({"*"}).failed());
  EXPECT_EQ((std::vector<std::string>{"/t/file"}), fake.opened_deny_write);
  EXPECT_EQ(1, fake.console_writes);  // neither of the others is even shown
  EXPECT_EQ(0x20, current.entries[0].attrib);
  EXPECT_EQ(0x20, current.entries[1].attrib);
  EXPECT_EQ(zlib_crc("data"), current.entries[2].crc);
}

TEST_F(CrcPassTest, FileOrDirectorySwappedForALinkAfterTheWalkGetsNoChecksum) {
  // Between the walk and the checksum the tree's owner puts a link in the place of the
  // file or of a directory on its path, to have a file outside the tree read.
  struct Case {
    const char* what;
    const char* replaced;
    const char* link_to;
  } cases[] = {
      {"the file", "/t/d/file", "/secret/key"},
      {"its directory", "/t/d", "/secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    current = Image();
    add("/t/d/file", "own contents");
    fake.add_file("/secret/key", "the secret");
    fake.add_file("/secret/file", "another secret");
    fake.before_checksum_open = [this, &c](const std::string& path) {
      EXPECT_EQ("/t/d/file", path);
      std::erase_if(fake.nodes, [&c](const auto& node) {
        return node.first == c.replaced || node.first.starts_with(std::string(c.replaced) + "/");
      });
      fake.add_link(c.replaced, c.link_to);
    };
    ASSERT_FALSE(pass({"*"}).failed());
    EXPECT_TRUE(fake.opened_deny_write.empty());
    EXPECT_EQ(0u, current.entries[0].crc);
    EXPECT_EQ(0x20, current.entries[0].attrib);
  }
}

TEST_F(CrcPassTest, HolesOfSparseFilesAreCountedInWithoutBeingRead) {
  constexpr uint64_t kMiB = 1048576;
  struct Case {
    const char* what;
    uint64_t length;
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    uint64_t read;  // bytes read
  } cases[] = {
      {"hole first", 3 * kMiB, {{0, 2 * kMiB}}, kMiB},
      {"hole last", 3 * kMiB, {{kMiB, 3 * kMiB}}, kMiB},
      {"holes between data", 5 * kMiB, {{4096, 2 * kMiB}, {2 * kMiB + 8192, 5 * kMiB - 1}},
       4096 + 8192 + 1},
      {"nothing but a hole", 2 * kMiB, {{0, 2 * kMiB}}, 0},
      {"no hole", 2 * kMiB, {}, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    current = Image();
    std::string bytes = pseudo_random_bytes(c.length, 7);
    for (auto [begin, end] : c.holes) bytes.replace(begin, end - begin, end - begin, '\0');
    add("/t/sparse", bytes);
    fake.nodes["/t/sparse"].holes = c.holes;
    ASSERT_FALSE(pass({"*"}).failed());
    uint64_t read = 0;
    for (size_t n : fake.deny_write_reads) {
      EXPECT_LE(n, CRC_BLOCK_SIZE);
      read += n;
    }
    EXPECT_EQ(c.read, read);
    EXPECT_EQ(zlib_crc(bytes), current.entries[0].crc);
    EXPECT_EQ(0x20 | ATTRIB_HAS_CRC, current.entries[0].attrib);
  }
}

}  // namespace
}  // namespace zantor

// Checksums: the CRC-32 itself against known answers and zlib, and the checksum pass
// over an image against the fake platform.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "codec/crc32.h"
#include "codec/formats.h"
#include "fake/fake_platform.h"
#include "run/run.h"
#include "scan/checksum.h"
#include "scan/progress.h"
#include "scan/walk.h"
#include "text/display.h"
#include "text/rules.h"
#include "util/file_bytes.h"
#include "util/text.h"

namespace zantor {
namespace {

using testing::count_of;
using testing::FakeNode;
using testing::FakePlatform;
using testing::pseudo_random_bytes;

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

// --- The kernels ------------------------------------------------------------------------

uint32_t zlib_crc(uint32_t start, const unsigned char* data, size_t size) {
  return static_cast<uint32_t>(::crc32(start, data, static_cast<uInt>(size)));
}

// `size` pseudo-random bytes in an allocation of exactly that size, so that a kernel
// reading past the end is caught under AddressSanitizer.
std::unique_ptr<unsigned char[]> exact_buffer(size_t size, uint32_t seed) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  const std::string bytes = pseudo_random_bytes(size, seed);
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  return buffer;
}

TEST(Crc32Kernels, LibdeflateIsAlwaysThereAndTheLastIsTheOneUsed) {
  const std::vector<CrcKernel> kernels = crc32_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(CrcKernel::kLibdeflate, kernels.front());
  std::string names;
  for (CrcKernel k : kernels) names += std::string(" ") + crc32_kernel_name(k);
  RecordProperty("kernels", names);
  const auto bytes = exact_buffer(100000, 5);
  EXPECT_EQ(crc32_update_with(kernels.back(), 7, bytes.get(), 100000),
            crc32_update(7, bytes.get(), 100000));
}

// Every length up to 4096 at every alignment to a cache line, from a starting value that
// changes with the case: each slice ends where its allocation ends.
TEST(Crc32Kernels, EveryLengthAtEveryAlignmentGivesZlibsValue) {
  constexpr size_t kLongest = 4096;
  for (size_t extra = 0; extra < 64; ++extra) {
    const size_t size = kLongest + extra;
    const auto buffer = exact_buffer(size, static_cast<uint32_t>(extra));
    for (size_t length = 0; length <= kLongest; ++length) {
      const unsigned char* data = buffer.get() + size - length;
      const uint32_t start = static_cast<uint32_t>(length * 2654435761u) ^ static_cast<uint32_t>(extra);
      const uint32_t expected = zlib_crc(start, data, length);
      for (CrcKernel k : crc32_kernels()) {
        ASSERT_EQ(expected, crc32_update_with(k, start, data, length))
            << crc32_kernel_name(k) << ", length " << length << ", address mod 64 "
            << reinterpret_cast<uintptr_t>(data) % 64;
      }
    }
  }
}

TEST(Crc32Kernels, LargeBuffersOfOddSizesGiveZlibsValue) {
  struct Case {
    size_t size;
    uint32_t start;
  } cases[] = {
      {(size_t{3} << 20) + 1, 0},
      {(size_t{5} << 20) - 7, 0xFFFFFFFFu},
      {(size_t{2} << 20) + 255, 0xCBF43926u},
      {(size_t{1} << 20) + 4097, 1},
  };
  for (const Case& c : cases) {
    const auto buffer = exact_buffer(c.size, static_cast<uint32_t>(c.size));
    // From an odd address too, the end staying at the allocation's end.
    for (size_t skip : {size_t{0}, size_t{13}}) {
      const unsigned char* data = buffer.get() + skip;
      const uint32_t expected = zlib_crc(c.start, data, c.size - skip);
      for (CrcKernel k : crc32_kernels())
        EXPECT_EQ(expected, crc32_update_with(k, c.start, data, c.size - skip))
            << crc32_kernel_name(k) << ", " << c.size - skip << " bytes";
    }
  }
}

// The CRC of a whole, continued over its pieces by any kernels in turn, is the whole's.
TEST(Crc32Kernels, PiecesContinuedByAnyKernelsGiveTheWholesValue) {
  constexpr size_t kSize = 20000;
  const auto buffer = exact_buffer(kSize, 99);
  const uint32_t whole = zlib_crc(0, buffer.get(), kSize);
  for (CrcKernel first : crc32_kernels()) {
    for (CrcKernel second : crc32_kernels()) {
      for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{255}, size_t{256},
                         size_t{257}, size_t{511}, size_t{4097}, size_t{12345}, kSize - 300, kSize - 1,
                         kSize}) {
        const uint32_t head = crc32_update_with(first, 0, buffer.get(), cut);
        EXPECT_EQ(whole, crc32_update_with(second, head, buffer.get() + cut, kSize - cut))
            << crc32_kernel_name(first) << " then " << crc32_kernel_name(second) << " at " << cut;
      }
    }
  }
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
    const uint64_t inode = fake.add_file(path, std::move(bytes)).inode;
    current.entries.push_back(e);
    current.ids.push_back({1, inode});
    return current.entries.back();
  }
  // Marks the entries whose files have several names, with the identities of what their
  // names lead to now, as the walk marks them.
  void mark_linked() {
    for (size_t i = 0; i < current.entries.size(); ++i) {
      FileEntry& e = current.entries[i];
      auto it = fake.nodes.find(std::string(e.name));
      e.linked = it != fake.nodes.end() && it->second.links > 1;
      if (it != fake.nodes.end()) current.ids[i] = {1, it->second.inode};
    }
  }
  Status pass(const std::vector<std::string>& patterns,
              CrcBufferAllocator allocate = allocate_crc_buffer, unsigned threads = 1,
              std::vector<Unchecksummed>* unread = nullptr) {
    ProgressLine progress(fake, fake);
    ScanRoots roots(1);
    roots[0].directory = "/t/";
    int err = 0;
    roots[0].dir = fake.open_directory("/t/", err);
    return crcimage(fake, fake, current, roots, patterns, progress, threads, allocate, unread);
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

// A file that cannot be read safely gets no checksum, nothing printed by the pass, and
// its reason, in image order; with several readers alike.
TEST_F(CrcPassTest, FilesThatCannotBeReadSafelyGetNoChecksumAndTheirReason) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    fake = FakePlatform();
    current = Image();
    fake.terminal = true;
    add("/t/changing", "grows");
    fake.nodes["/t/changing"].changes_while_read = true;
    add("/t/cut-short", pseudo_random_bytes(2000000, 1));  // by its owner, since the walk
    fake.nodes["/t/cut-short"].read_error_at = 600000;
    fake.nodes["/t/cut-short"].read_error = 0;
    add("/t/fine", "fine");
    add("/t/gone", "x");
    fake.nodes.erase("/t/gone");
    add("/t/locked", "being written");
    fake.nodes["/t/locked"].write_locked = true;
    add("/t/no-access", "x");
    fake.nodes["/t/no-access"].checksum_open_error = EACCES;
    add("/t/other-file", "same size");  // its name given to another file since the walk
    add("/t/running", "x");
    fake.nodes["/t/running"].checksum_open_error = ETXTBSY;
    add("/t/swapped-dir/file", "x");  // a link put in the place of its directory
    fake.before_checksum_open = [this](const std::string& path) {
      if (path == "/t/other-file") fake.add_file(path, "SAME SIZE");
      if (path == "/t/swapped-dir/file") {
        fake.nodes.erase("/t/swapped-dir/file");
        fake.nodes.erase("/t/swapped-dir");
        fake.add_link("/t/swapped-dir", "/etc");
      }
    };
    std::vector<Unchecksummed> unread;
    ASSERT_FALSE(pass({"*"}, allocate_crc_buffer, threads, &unread).failed());
    std::vector<std::string> lines;
    for (const Unchecksummed& u : unread)
      lines.push_back(skipped_line(not_checksummed(current, u)));
    EXPECT_EQ((std::vector<std::string>{
                  "Not checksummed (changed while read): /t/changing",
                  "Not checksummed (changed while read): /t/cut-short",
                  "Not checksummed (No such file or directory): /t/gone",
                  "Not checksummed (held open for writing): /t/locked",
                  "Not checksummed (Permission denied): /t/no-access",
                  "Not checksummed (replaced): /t/other-file",
                  "Not checksummed (Text file busy): /t/running",
                  "Not checksummed (replaced): /t/swapped-dir/file",
              }),
              lines);
    for (const FileEntry& e : current.entries) {
      SCOPED_TRACE(e.name);
      const bool fine = e.name == "/t/fine";
      EXPECT_EQ(fine ? 0x20 | ATTRIB_HAS_CRC : 0x20, e.attrib);
      EXPECT_EQ(fine ? zlib_crc("fine") : 0u, e.crc);
    }
    // Neither the file now at /t/other-file nor anything below the link was read.
    EXPECT_EQ(0, std::count(fake.deny_write_reads.begin(), fake.deny_write_reads.end(), 9u));
    EXPECT_TRUE(current.ids.empty());  // needed no longer
    EXPECT_EQ("", fake.output);
  }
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
      // Files left unread before the failure and after it: only those before count.
      fake.nodes["/t/f002"].write_locked = true;
      fake.nodes["/t/f350"].write_locked = true;
      std::vector<Unchecksummed> unread;
      Status s = pass({"*"}, no_buffer_for_9_or_7, threads, &unread);
      ASSERT_EQ("\nError #12 (Cannot allocate memory) on CRC buffer allocation (file /t/f005)",
                s.text());
      // Everything before the failure was done, as by one reader.
      for (int i = 0; i < 5; ++i)
        ASSERT_EQ(i == 2 ? 0x20 : 0x20 | ATTRIB_HAS_CRC, current.entries[i].attrib);
      ASSERT_EQ(1u, unread.size());
      EXPECT_EQ(2u, unread[0].index);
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
      if (kind == 3) {  // cut short since the walk
        node.read_error_at = 10;
        node.read_error = 0;
      }
      if (kind == 4) {  // a FIFO
        e.regular = false;
        node.special = true;
      }
      if (kind == 5) fake.nodes.erase(name);  // gone since the walk
    }
    add("/t/large", pseudo_random_bytes(3 * 1048576 + 5, 99));
    // Further names of earlier files, and 8 of the large one, among the others.
    for (int i = 6; i < 300; i += 11) {
      char name[32], first[32];
      std::snprintf(name, sizeof name, "/t/d%d/f%03d%s", i % 3, i, i % 4 == 0 ? ".txt" : ".bin");
      std::snprintf(first, sizeof first, "/t/d%d/f%03d%s", (i - 6) % 3, i - 6,
                    (i - 6) % 4 == 0 ? ".txt" : ".bin");
      fake.add_hard_link(name, first);
      current.entries[static_cast<size_t>(i)].size = current.entries[static_cast<size_t>(i - 6)].size;
    }
    const uint32_t large_size = current.entries.back().size;
    for (int i = 0; i < 8; ++i) {
      const std::string name = "/t/d1/large" + std::to_string(i);
      add(name, "").size = large_size;
      fake.add_hard_link(name, "/t/large");
    }
    mark_linked();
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
    EXPECT_EQ(1, std::count_if(fake.opened_deny_write.begin(), fake.opened_deny_write.end(),
                               [](const std::string& path) {
                                 return path == "/t/large" || path.starts_with("/t/d1/large");
                               }));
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

// GROWING: a file that may only grow is read without denying writers, up to the size the
// walk saw, and the CRC-32 of its old part comes out of the same read, wherever that part
// ends: in a piece read whole, inside a block, at a block's end, in a hole, at the end.
TEST_F(CrcPassTest, AGrowingFilesOldPartChecksumComesOutOfTheSameRead) {
  constexpr uint64_t kMiB = 1048576;
  struct Case {
    const char* what;
    uint64_t length;  // of the file now
    uint64_t seen;    // the size the walk saw (the file grew since when larger)
    uint64_t old_size;
    std::vector<std::pair<uint64_t, uint64_t>> holes;
  } cases[] = {
      {"read whole", 1000, 1000, 600, {}},
      {"inside a block", 3 * kMiB, 3 * kMiB, kMiB + 12345, {}},
      {"at a block's end", 2 * kMiB, 2 * kMiB, CRC_BLOCK_SIZE, {}},
      {"in a hole", 3 * kMiB, 3 * kMiB, kMiB + 7, {{kMiB, 2 * kMiB}}},
      {"the whole file", 2 * kMiB + 5, 2 * kMiB + 5, 2 * kMiB + 5, {}},
      {"grown since the walk", 5000, 4000, 3000, {}},
  };
  RunSettings settings;
  settings.growingRules.push_back({{"/T/*.LOG"}, 0, 0, 1});
  const PathRules rules(settings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakePlatform();
    current = Image();
    std::string bytes = pseudo_random_bytes(c.length, 11);
    for (auto [begin, end] : c.holes) bytes.replace(begin, end - begin, end - begin, '\0');
    FileEntry& e = add("/t/app.log", bytes);
    e.size = static_cast<uint32_t>(c.seen);
    fake.nodes["/t/app.log"].holes = c.holes;
    fake.nodes["/t/app.log"].write_locked = true;  // a daemon writes to it
    std::vector<GrowthCheck> growth(1);
    growth[0].old_size = static_cast<uint32_t>(c.old_size);
    ProgressLine progress(fake, fake);
    ScanRoots roots(1);
    roots[0].directory = "/t/";
    int err = 0;
    roots[0].dir = fake.open_directory("/t/", err);
    ASSERT_FALSE(crcimage(fake, fake, current, roots, {}, progress, 1, allocate_crc_buffer,
                          nullptr, &rules, &growth)
                     .failed());
    const auto ops = [this](const std::string& op) {
      return std::count(fake.operations.begin(), fake.operations.end(), op);
    };
    EXPECT_EQ(1, ops("open_growing /t/app.log"));
    EXPECT_EQ(0, ops("open_deny_write /t/app.log"));
    uint64_t read = 0;
    for (size_t n : fake.deny_write_reads) read += n;
    uint64_t holes = 0;
    for (auto [begin, end] : c.holes) holes += end - begin;
    EXPECT_EQ(c.seen - holes, read);  // once, and no further than the walk saw
    EXPECT_EQ(zlib_crc(bytes.substr(0, c.seen)), current.entries[0].crc);
    EXPECT_TRUE(growth[0].read);
    EXPECT_EQ(zlib_crc(bytes.substr(0, c.old_size)), growth[0].prefix_crc);
  }
}

// --- Files of several names --------------------------------------------------------------

// The walk marks the files of several names; the pass reads each such file once, under
// its first name in image order, and gives every name its checksum.
TEST_F(CrcPassTest, AFileOfManyNamesIsReadOnceAndEveryNameGetsItsChecksum) {
  const std::string bytes = pseudo_random_bytes(5000, 16);
  fake.add_file("/t/a/big", bytes);
  for (int i = 0; i < 1600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/t/%s/link%04d", i % 2 == 0 ? "a" : "b", i);
    fake.add_hard_link(name, "/t/a/big");
  }
  fake.add_file("/t/a/other", "other");
  fake.add_file("/t/b/zzz", "last");
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    current = Image();
    fake.opened_deny_write.clear();
    fake.deny_write_reads.clear();
    Walk walk(fake, fake, current, 10000, {});
    ASSERT_EQ(WalkOutcome::kWalked, walk.GetFileList("/t/", "*"));
    ASSERT_EQ(1603, walk.count());
    std::sort(current.entries.begin(), current.entries.end(), compare_less);
    ASSERT_EQ(1603u, current.ids.size());
    ASSERT_EQ(1601, std::count_if(current.entries.begin(), current.entries.end(),
                                  [](const FileEntry& e) { return e.linked; }));
    ProgressLine progress(fake, fake);
    ASSERT_FALSE(crcimage(fake, fake, current, walk.roots(), {"*"}, progress, threads).failed());
    EXPECT_EQ((std::vector<std::string>{"/t/a/big", "/t/a/other", "/t/b/zzz"}),
              [&] {
                auto opened = fake.opened_deny_write;
                std::sort(opened.begin(), opened.end());
                return opened;
              }());
    uint64_t read = 0;
    for (size_t n : fake.deny_write_reads) read += n;
    EXPECT_EQ(bytes.size() + 5 + 4, read);
    size_t named = 0;
    for (const FileEntry& e : current.entries) {
      SCOPED_TRACE(e.name);
      ASSERT_EQ(0x80, e.attrib & ATTRIB_HAS_CRC);
      if (e.size != bytes.size()) continue;
      ++named;
      EXPECT_EQ(zlib_crc(bytes), e.crc);
    }
    EXPECT_EQ(1601u, named);
  }
}

// The names of one file are tried in image order until one opens as that file: a name
// removed or given to another file since the walk gets no checksum, and the first name
// still leading to the file is the one read.
TEST_F(CrcPassTest, NamesOfAFileGoneOrReplacedSinceTheWalkArePassedOver) {
  const std::string bytes = "the contents of all four";
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    fake = FakePlatform();
    current = Image();
    add("/t/1", bytes);
    for (const char* name : {"/t/2", "/t/3", "/t/4"}) add(name, bytes);
    for (const char* name : {"/t/2", "/t/3", "/t/4"}) fake.add_hard_link(name, "/t/1");
    mark_linked();
    fake.nodes.erase("/t/1");                 // gone
    fake.add_file("/t/2", "another file, same size!");  // a new file under the name
    ASSERT_EQ(bytes.size(), fake.nodes["/t/2"].bytes.size());
    ASSERT_FALSE(pass({"*"}, allocate_crc_buffer, threads).failed());
    EXPECT_EQ((std::vector<std::string>{"/t/2", "/t/3"}), fake.opened_deny_write);
    EXPECT_EQ((std::vector<size_t>{bytes.size()}), fake.deny_write_reads);
    for (size_t i : {0u, 1u}) EXPECT_EQ(0x20, current.entries[i].attrib);
    for (size_t i : {2u, 3u}) {
      EXPECT_EQ(0x20 | ATTRIB_HAS_CRC, current.entries[i].attrib);
      EXPECT_EQ(zlib_crc(bytes), current.entries[i].crc);
    }
  }
}

// --- Failures --------------------------------------------------------------------------

// A failure of the reading itself ends the run naming the file; a reason about the file
// (no access, in use, gone) passes it over without a word, as before.
TEST_F(CrcPassTest, ReadingThatFailsEndsThePassAndReasonsAboutTheFilePassItOver) {
  struct Case {
    const char* what;
    int open_error;
    int read_error;
    bool large;  // read block after block
    std::string message;  // empty: the pass goes on
  } cases[] = {
      {"open EIO", EIO, 0, false, "\nError #5 (Input/output error) on file reading /t/m\\033id"},
      {"open ENOMEM", ENOMEM, 0, false,
       "\nError #12 (Cannot allocate memory) on file reading /t/m\\033id"},
      {"open EMFILE", EMFILE, 0, false,
       "\nError #24 (Too many open files) on file reading /t/m\\033id"},
      {"open ENFILE", ENFILE, 0, false,
       "\nError #23 (Too many open files in system) on file reading /t/m\\033id"},
      {"read EIO", 0, EIO, false, "\nError #5 (Input/output error) on file reading /t/m\\033id"},
      {"read EIO, large", 0, EIO, true,
       "\nError #5 (Input/output error) on file reading /t/m\\033id"},
      {"read ENOMEM, large", 0, ENOMEM, true,
       "\nError #12 (Cannot allocate memory) on file reading /t/m\\033id"},
      {"open EACCES", EACCES, 0, false, ""},
      {"open ETXTBSY", ETXTBSY, 0, false, ""},
      {"open ENOENT", ENOENT, 0, false, ""},
      {"open ELOOP", ELOOP, 0, false, ""},
      {"in use", -1, 0, false, ""},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      fake = FakePlatform();
      current = Image();
      for (int i = 0; i < 40; ++i) add("/t/a" + std::to_string(100 + i), "before");
      add("/t/m\033id", c.large ? pseudo_random_bytes(2 * 1048576, 3) : "middle");
      for (int i = 0; i < 40; ++i) add("/t/z" + std::to_string(100 + i), "after");
      FakeNode& node = fake.nodes["/t/m\033id"];
      if (c.open_error > 0) node.checksum_open_error = c.open_error;
      if (c.open_error < 0) node.write_locked = true;
      if (c.read_error != 0) {
        node.read_error_at = c.large ? 1048576 + 100 : 3;
        node.read_error = c.read_error;
      }
      Status s = pass({"*"}, allocate_crc_buffer, threads);
      EXPECT_EQ(c.message, s.text());
      EXPECT_EQ(!c.message.empty(), s.failed());
      EXPECT_EQ(0x20, current.entries[40].attrib);
      for (size_t i = 0; i < 40; ++i)
        ASSERT_EQ(0x20 | ATTRIB_HAS_CRC, current.entries[i].attrib) << current.entries[i].name;
      if (c.message.empty()) {
        for (size_t i = 41; i < 81; ++i)
          ASSERT_EQ(0x20 | ATTRIB_HAS_CRC, current.entries[i].attrib) << current.entries[i].name;
      }
      EXPECT_EQ("", fake.output);
    }
  }
}

// --- Threads and the progress line -------------------------------------------------------

// Without threads to be had, the pass goes on with those it could start, or on the
// calling thread alone; the outcome is the same.
TEST_F(CrcPassTest, ReadersThatCannotBeStartedLeaveThePassToTheOthers) {
  for (int allowed : {0, 1, 3}) {
    SCOPED_TRACE(allowed);
    fake = FakePlatform();
    current = Image();
    for (int i = 0; i < 100; ++i) add("/t/f" + std::to_string(100 + i), std::to_string(i));
    fake.threads_left = allowed;
    ASSERT_FALSE(pass({"*"}, allocate_crc_buffer, 8).failed());
    EXPECT_EQ(allowed, fake.threads_started);
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(zlib_crc(std::to_string(i)), current.entries[static_cast<size_t>(i)].crc);
  }
}

// With several readers the line shows the first file taken at once, and at the end the
// last one in image order, or the one whose failure ended the pass: where the pass on
// one thread leaves it.
TEST_F(CrcPassTest, SeveralReadersLeaveTheProgressLineWhereOneReaderLeavesIt) {
  struct Case {
    const char* what;
    int files;
    int failing;  // -1: none
    const char* last;
  } cases[] = {
      {"one file", 1, -1, "/t/f100"},
      {"many files", 200, -1, "/t/f299"},
      {"a failure", 200, 150, "/t/f250"},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      fake = FakePlatform();
      fake.terminal = true;
      current = Image();
      for (int i = 0; i < c.files; ++i) add("/t/f" + std::to_string(100 + i), "data");
      add("/t/not-chosen", "data");
      if (c.failing >= 0)
        fake.nodes["/t/f" + std::to_string(100 + c.failing)].checksum_open_error = EIO;
      (void)pass({"/T/F*"}, allocate_crc_buffer, threads);
      ASSERT_GE(fake.console_writes, 1);
      EXPECT_EQ(progress_cells(c.last).substr(0, 80), fake.screen[0]);
    }
  }
}

// --- The run --------------------------------------------------------------------------------

// A run whose checksum pass failed to read ends with the message and keeps the image,
// so that the next run lists the change the checksum shows; a file passed over for a
// reason of its own leaves the run as before.
TEST(CrcRunTest, AFailedReadEndsTheRunAndTheNextRunListsTheChange) {
  struct Case {
    int open_error;
    int read_error;
    std::string message;
  } cases[] = {
      {EIO, 0, "\nError #5 (Input/output error) on file reading /t/b.txt"},
      {ENOMEM, 0, "\nError #12 (Cannot allocate memory) on file reading /t/b.txt"},
      {EMFILE, 0, "\nError #24 (Too many open files) on file reading /t/b.txt"},
      {ENFILE, 0, "\nError #23 (Too many open files in system) on file reading /t/b.txt"},
      {0, EIO, "\nError #5 (Input/output error) on file reading /t/b.txt"},
      {EACCES, 0, ""},
      {ETXTBSY, 0, ""},
      {ENOENT, 0, ""},
      {-1, 0, ""},  // in use
  };
  const char* argv[] = {"/opt/zantor/zantor"};
  const std::string image_path = "/opt/zantor/zantor.idx";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open_error + c.read_error * 1000);
    FakePlatform fake;
    fake.add_file("/opt/zantor/zantor.cfg", "SCAN /t/*\nCRCSCAN *\n");
    fake.add_file("/t/a.txt", "aaaa");
    fake.add_file("/t/b.txt", "bbbb");
    ASSERT_EQ(0, run(fake, 1, argv)) << fake.output;
    const std::string baseline = fake.bytes_of(image_path);
    // New contents, same size and time: only the checksum tells.
    fake.nodes["/t/b.txt"].bytes = "BBBB";
    FakeNode& node = fake.nodes["/t/b.txt"];
    if (c.open_error > 0) node.checksum_open_error = c.open_error;
    if (c.open_error < 0) node.write_locked = true;
    if (c.read_error != 0) {
      node.read_error_at = 2;
      node.read_error = c.read_error;
    }
    fake.output.clear();
    const int status = run(fake, 1, argv);
    if (c.message.empty()) {
      EXPECT_EQ(0, status);
      EXPECT_TRUE(fake.output.ends_with("Exit OK - Errorlevel 0")) << fake.output;
      EXPECT_EQ(std::string::npos, fake.output.find("Error #")) << fake.output;
      continue;
    }
    EXPECT_EQ(1, status);
    EXPECT_TRUE(fake.output.ends_with("Calculating CRC data...\nScanning " + c.message))
        << fake.output;
    EXPECT_EQ(baseline, fake.bytes_of(image_path));
    EXPECT_EQ(0, fake.locks_held);
    node.checksum_open_error = 0;
    node.read_error_at = -1;
    fake.output.clear();
    EXPECT_EQ(0, run(fake, 1, argv)) << fake.output;
    EXPECT_NE(std::string::npos, fake.output.find("Changed: /t/b.txt")) << fake.output;
  }
}

// A file chosen by CRCSCAN that a run cannot read keeps its last verified checksum (and
// hash) when the walk saw it as it was, and has its line: the run that can read it again
// lists what changed meanwhile, though the size and time stayed. One that the walk saw
// changed keeps nothing.
TEST(CrcRunTest, AFileNotChecksummedKeepsItsLastVerifiedChecksumForTheNextRun) {
  enum Way { kHeld, kChanging, kReplaced, kReplacedLinked, kRefused, kHeldAndGrown };
  struct Case {
    const char* what;
    Way way;
    const char* line;  // after "Scanning \n"
  } cases[] = {
      {"held open for writing", kHeld, "Not checksummed (held open for writing): /t/b.txt\n"},
      {"changed while read", kChanging, "Not checksummed (changed while read): /t/b.txt\n"},
      {"replaced", kReplaced, "Not checksummed (replaced): /t/b.txt\n"},
      {"replaced, of two names", kReplacedLinked, "Not checksummed (replaced): /t/b.txt\n"},
      {"no access", kRefused, "Not checksummed (Permission denied): /t/b.txt\n"},
      {"held, and grown", kHeldAndGrown, "Not checksummed (held open for writing): /t/b.txt\n"},
  };
  const char* argv[] = {"/opt/zantor/zantor"};
  const std::string image_path = "/opt/zantor/zantor.idx";
  for (const Case& c : cases) {
    for (bool hash : {false, true}) {
      for (unsigned processors : {1u, 4u}) {
        SCOPED_TRACE(std::string(c.what) + (hash ? ", HASH" : "") + ", processors " +
                     std::to_string(processors));
        FakePlatform fake;
        fake.processors = processors;
        fake.add_file("/opt/zantor/zantor.cfg",
                      std::string("SCAN /t/*\nCRCSCAN *\n") + (hash ? "HASH sha256\n" : ""));
        fake.add_file("/t/a.txt", "aaaa");
        fake.add_file("/t/b.txt", "bbbb");
        if (c.way == kReplacedLinked) fake.add_hard_link("/t/c.txt", "/t/b.txt");
        ASSERT_EQ(0, run(fake, 1, argv)) << fake.output;
        Image baseline;
        ASSERT_EQ(DecodeResult::kOk, decode_image(fake.bytes_of(image_path), baseline));
        ASSERT_EQ(ATTRIB_HAS_CRC, baseline.entries[1].attrib & ATTRIB_HAS_CRC);

        // New contents of the same size and time, and a reason to be left unread.
        FakeNode& b = fake.nodes["/t/b.txt"];
        b.bytes = c.way == kHeldAndGrown ? "BBBBB" : "BBBB";
        switch (c.way) {
          case kHeld:
          case kHeldAndGrown:
            b.write_locked = true;
            break;
          case kChanging:
            b.changes_while_read = true;
            break;
          case kRefused:
            b.checksum_open_error = EACCES;
            break;
          case kReplaced:
          case kReplacedLinked:
            // The edit is the file put in its place after the walk saw the old one.
            b.bytes = "bbbb";
            fake.before_checksum_open = [&fake](const std::string& path) {
              if (path != "/t/b.txt") return;
              fake.add_file(path, "BBBB");
              fake.before_checksum_open = nullptr;
            };
            break;
        }
        fake.output.clear();
        ASSERT_EQ(0, run(fake, 1, argv)) << fake.output;
        const bool carried = c.way != kHeldAndGrown;
        EXPECT_NE(std::string::npos,
                  fake.output.find("Calculating CRC data...\nScanning \n" + std::string(c.line) +
                                   "Loading previous image...\nComparing...\n" +
                                   (carried ? "Exit OK" : "Changed: /t/b.txt")))
            << fake.output;
        EXPECT_EQ(1u, count_of(fake.output, "Not checksummed")) << fake.output;
        Image second;
        ASSERT_EQ(DecodeResult::kOk, decode_image(fake.bytes_of(image_path), second));
        ASSERT_EQ(baseline.entries.size(), second.entries.size());
        for (size_t i = 0; i < second.entries.size(); ++i) {
          SCOPED_TRACE(second.entries[i].name);
          const bool b_entry = i == 1;
          if (b_entry && !carried) {
            EXPECT_EQ(0, second.entries[i].attrib & ATTRIB_HAS_CRC);
            EXPECT_EQ(0u, second.entries[i].crc);
          } else {
            EXPECT_EQ(baseline.entries[i].attrib, second.entries[i].attrib);
            EXPECT_EQ(baseline.entries[i].crc, second.entries[i].crc);
          }
          if (!hash) continue;
          const Watched was = baseline.watch.get(i), is = second.watch.get(i);
          if (b_entry && !carried) {
            EXPECT_EQ(0, is.have & kHaveHash);
          } else {
            EXPECT_EQ(was.have, is.have);
            EXPECT_EQ(was.hash, is.hash);
          }
        }

        // Readable again, same size and time: the contents tell.
        b.write_locked = b.changes_while_read = false;
        b.checksum_open_error = 0;
        fake.output.clear();
        ASSERT_EQ(0, run(fake, 1, argv)) << fake.output;
        EXPECT_EQ(std::string::npos, fake.output.find("Not checksummed")) << fake.output;
        EXPECT_EQ(carried ? 1u : 0u, count_of(fake.output, "Changed: /t/b.txt")) << fake.output;
        if (carried && hash) {
          EXPECT_NE(std::string::npos, fake.output.find("    sha256 changed\n")) << fake.output;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zantor

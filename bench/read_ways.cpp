// Ways to read one large file for its CRC-32, on one thread: pread into a buffer of
// 512 KiB (what the checksum pass does above its whole-file limit), of less (128 and
// 256 KiB, which the processor's own caches hold between the copy and the fold) or of
// more (2 MiB, 8 MiB),
// with or without posix_fadvise(SEQUENTIAL) or readahead() ahead of the reads, and
// mmap, of the whole file or in windows, with madvise(SEQUENTIAL) or the pages
// populated up front. Each way runs with the fold (the program's own CRC-32 over every
// byte it got) and without (the bytes only brought in: read, or one byte of every page
// of a map touched); the fold alone runs over a buffer in memory. Every way opens the
// file afresh, as the checksum pass does for each file. Rounds are interleaved (every
// way once per round, the order turning from round to round) and the figures are
// medians: GiB/s of wall time and the CPU time (user + system) of the thread.
//
// Cold: before each timed read, posix_fadvise(DONTNEED) drops this file's pages from
// the page cache (that file's alone: the rest of the machine keeps its cache), so that
// the read comes from the disk.
//
// Usage: read_ways FILE [ROUNDS] [COLD_ROUNDS]   (defaults: 7, 3; COLD_ROUNDS 0: warm only,
// ROUNDS 0: cold only)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/crc32.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kKiB = 1024, kMiB = 1024 * kKiB;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// The thread's user + system time, in seconds.
double cpu_seconds() {
  struct rusage u {};
  if (::getrusage(RUSAGE_THREAD, &u) != 0) fail("getrusage");
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// What one run gives: the CRC-32 when folded, else a sum of the bytes touched (so that
// no touch can be left out by the compiler).
struct Outcome {
  uint32_t value = 0;
  uint64_t bytes = 0;
};

enum class Advice { kNone, kSequential, kReadahead };

// pread in blocks of `block` bytes. kReadahead asks, at every `window` boundary, for the
// next window to be read ahead of the reads.
Outcome by_pread(int fd, uint64_t size, bool fold, size_t block, Advice advice) {
  constexpr uint64_t kWindow = 16 * kMiB;
  if (advice == Advice::kSequential && ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL) != 0)
    fail("posix_fadvise");
  std::unique_ptr<char[]> buffer(new char[block]);
  Outcome out;
  uint64_t next_window = 0;
  for (uint64_t at = 0; at < size;) {
    if (advice == Advice::kReadahead && at >= next_window) {
      if (::readahead(fd, static_cast<off_t>(next_window + kWindow), kWindow) != 0)
        fail("readahead");
      if (next_window == 0 && ::readahead(fd, 0, kWindow) != 0) fail("readahead");
      next_window += kWindow;
    }
    const auto want = static_cast<size_t>(std::min<uint64_t>(block, size - at));
    const ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(at));
    if (got < 0) fail("pread");
    if (got == 0) break;
    const auto n = static_cast<size_t>(got);
    if (fold) {
      out.value = zantor::crc32_update(out.value, buffer.get(), n);
    } else {
      out.value += static_cast<unsigned char>(buffer[n - 1]);
    }
    out.bytes += n;
    at += n;
  }
  return out;
}

// Folds, or touches one byte of every page of, a mapped range.
void take(Outcome& out, const char* data, size_t n, bool fold) {
  if (fold) {
    out.value = zantor::crc32_update(out.value, data, n);
  } else {
    const volatile char* p = data;
    for (size_t i = 0; i < n; i += 4096) out.value += static_cast<unsigned char>(p[i]);
  }
  out.bytes += n;
}

enum class MapAdvice { kSequential, kPopulate };

// The whole file mapped at once.
Outcome by_mmap_whole(int fd, uint64_t size, bool fold, MapAdvice advice) {
  const int flags = MAP_PRIVATE | (advice == MapAdvice::kPopulate ? MAP_POPULATE : 0);
  void* map = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
  if (map == MAP_FAILED) fail("mmap");
  if (advice == MapAdvice::kSequential && ::madvise(map, size, MADV_SEQUENTIAL) != 0)
    fail("madvise");
  Outcome out;
  take(out, static_cast<const char*>(map), size, fold);
  if (::munmap(map, size) != 0) fail("munmap");
  return out;
}

// The file mapped `window` bytes at a time, each window unmapped before the next.
Outcome by_mmap_windows(int fd, uint64_t size, bool fold, size_t window, MapAdvice advice) {
  Outcome out;
  for (uint64_t at = 0; at < size; at += window) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(window, size - at));
    void* map = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(at));
    if (map == MAP_FAILED) fail("mmap");
    const int how = advice == MapAdvice::kPopulate ? MADV_POPULATE_READ : MADV_SEQUENTIAL;
    if (::madvise(map, n, how) != 0) fail("madvise");
    take(out, static_cast<const char*>(map), n, fold);
    if (::munmap(map, n) != 0) fail("munmap");
  }
  return out;
}

struct Way {
  std::string name;
  Outcome (*run)(int fd, uint64_t size, bool fold);
};

// Each way as a plain function, so that the table below stays one line a way.
template <size_t kBlock, Advice kAdvice>
Outcome pread_way(int fd, uint64_t size, bool fold) {
  return by_pread(fd, size, fold, kBlock, kAdvice);
}
template <MapAdvice kAdvice>
Outcome mmap_whole_way(int fd, uint64_t size, bool fold) {
  return by_mmap_whole(fd, size, fold, kAdvice);
}
template <size_t kWindow, MapAdvice kAdvice>
Outcome mmap_windows_way(int fd, uint64_t size, bool fold) {
  return by_mmap_windows(fd, size, fold, kWindow, kAdvice);
}

const std::vector<Way>& ways() {
  static const std::vector<Way> all = {
      {"pread 512 KiB (today)", pread_way<512 * kKiB, Advice::kNone>},
      {"pread 128 KiB", pread_way<128 * kKiB, Advice::kNone>},
      {"pread 256 KiB", pread_way<256 * kKiB, Advice::kNone>},
      {"pread 2 MiB", pread_way<2 * kMiB, Advice::kNone>},
      {"pread 8 MiB", pread_way<8 * kMiB, Advice::kNone>},
      {"pread 512 KiB, fadvise SEQ", pread_way<512 * kKiB, Advice::kSequential>},
      {"pread 2 MiB, fadvise SEQ", pread_way<2 * kMiB, Advice::kSequential>},
      {"pread 512 KiB, readahead 16M", pread_way<512 * kKiB, Advice::kReadahead>},
      {"pread 2 MiB, readahead 16M", pread_way<2 * kMiB, Advice::kReadahead>},
      {"mmap whole, madvise SEQ", mmap_whole_way<MapAdvice::kSequential>},
      {"mmap whole, MAP_POPULATE", mmap_whole_way<MapAdvice::kPopulate>},
      {"mmap 8 MiB windows, SEQ", mmap_windows_way<8 * kMiB, MapAdvice::kSequential>},
      {"mmap 8 MiB windows, POPULATE", mmap_windows_way<8 * kMiB, MapAdvice::kPopulate>},
      {"mmap 64 MiB windows, SEQ", mmap_windows_way<64 * kMiB, MapAdvice::kSequential>},
  };
  return all;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Timing {
  std::vector<double> wall, cpu;
};

// One timed run of `way` over the file, opened afresh; checks that it got every byte
// and, folded, the CRC-32 that the first way got.
void run_once(const Way& way, const char* path, uint64_t size, bool fold, bool cold,
              int64_t& expected, Timing& t) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path);
  if (cold && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) fail("posix_fadvise");
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  const Outcome out = way.run(fd, size, fold);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu0;
  ::close(fd);
  if (out.bytes != size) {
    std::fprintf(stderr, "%s read %llu bytes of %llu\n", way.name.c_str(),
                 static_cast<unsigned long long>(out.bytes), static_cast<unsigned long long>(size));
    std::exit(1);
  }
  if (fold) {
    if (expected < 0) expected = out.value;
    if (out.value != expected) {
      std::fprintf(stderr, "%s gives CRC-32 %08x, the others %08x\n", way.name.c_str(), out.value,
                   static_cast<uint32_t>(expected));
      std::exit(1);
    }
  }
  t.wall.push_back(wall);
  t.cpu.push_back(cpu);
}

// Interleaved rounds of every way; prints a line per way.
void measure(const char* path, uint64_t size, int rounds, bool fold, bool cold,
             int64_t& expected) {
  const std::vector<Way>& all = ways();
  std::vector<Timing> timings(all.size());
  if (!cold) {  // the file in the page cache, the first run untimed
    Timing untimed;
    run_once(all[0], path, size, fold, false, expected, untimed);
  }
  for (int round = 0; round < rounds; ++round)
    for (size_t i = 0; i < all.size(); ++i) {
      const size_t w = (i + static_cast<size_t>(round)) % all.size();
      run_once(all[w], path, size, fold, cold, expected, timings[w]);
    }
  std::printf("%s, %s, %d rounds:\n", cold ? "cold" : "warm",
              fold ? "read and CRC-32 fold" : "read only (mmap: a byte of every page touched)",
              rounds);
  const double base = median(timings[0].wall);
  for (size_t w = 0; w < all.size(); ++w) {
    const double wall = median(timings[w].wall);
    std::printf("  %-30s %6.2f GiB/s  %6.3f s wall  %6.3f s CPU  %5.2fx today's time\n",
                all[w].name.c_str(), static_cast<double>(size) / wall / (1 << 30), wall,
                median(timings[w].cpu), wall / base);
  }
}

// The fold alone, over a buffer of 256 MiB (larger than the processor's caches), as many
// times as makes the file's length.
void measure_fold(uint64_t size, int rounds) {
  const size_t n = 256 * kMiB;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[n]);
  uint64_t seed = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < n; i += 8) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    std::memcpy(&buffer[i], &seed, 8);
  }
  std::vector<double> walls;
  volatile uint32_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    for (uint64_t done = 0; done < size;) {
      const auto k = static_cast<size_t>(std::min<uint64_t>(n, size - done));
      sink = sink ^ zantor::crc32_update(0, buffer.get(), k);
      done += k;
    }
    walls.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double wall = median(walls);
  std::printf("fold alone, in memory (%s kernel): %.2f GiB/s, %.3f s for the file's length\n",
              zantor::crc32_kernel_name(zantor::crc32_kernels().back()),
              static_cast<double>(size) / wall / (1 << 30), wall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_ways FILE [ROUNDS] [COLD_ROUNDS]\n");
    return 2;
  }
  const char* path = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const int cold_rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (rounds < 0 || cold_rounds < 0 || rounds + cold_rounds == 0) {
    std::fprintf(stderr, "usage: read_ways FILE [ROUNDS] [COLD_ROUNDS]\n");
    return 2;
  }
  struct stat st {};
  if (::stat(path, &st) != 0) fail(path);
  const auto size = static_cast<uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size == 0) {
    std::fprintf(stderr, "%s: not a regular file with contents\n", path);
    return 2;
  }
  std::printf("%s: %.2f GiB, one thread\n", path, static_cast<double>(size) / (1 << 30));
  int64_t expected = -1;  // the CRC-32 of the first folded run, once there is one
  if (rounds > 0) {
    measure_fold(size, rounds);
    measure(path, size, rounds, false, false, expected);
    measure(path, size, rounds, true, false, expected);
  }
  if (cold_rounds > 0) measure(path, size, cold_rounds, true, true, expected);
  return 0;
}

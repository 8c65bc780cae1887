// CRC-32 kernel speed: each kernel this processor runs, forced one by one, against
// libdeflate_crc32 itself, over one buffer in memory on one thread. Rounds are
// interleaved (every contender once per round, the order turning from round to round)
// and the figures are medians. Target: the fastest kernel at least 1.8x libdeflate where
// the processor has VPCLMULQDQ; without it the program uses libdeflate itself.
//
// Usage: crc_kernel [MiB] [ROUNDS]   (defaults: 1024, 9)
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/crc32.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Contender {
  std::string name;
  uint32_t (*run)(zantor::CrcKernel, const void*, size_t);
  zantor::CrcKernel kernel;
  std::vector<double> seconds;
};

uint32_t run_libdeflate(zantor::CrcKernel, const void* data, size_t size) {
  return libdeflate_crc32(0, data, size);
}

uint32_t run_kernel(zantor::CrcKernel kernel, const void* data, size_t size) {
  return zantor::crc32_update_with(kernel, 0, data, size);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (mib == 0 || rounds < 1) {
    std::fprintf(stderr, "usage: crc_kernel [MiB] [ROUNDS]\n");
    return 2;
  }
  const size_t size = mib << 20;
  // Every page written before timing, with bytes no kernel can take a short cut over.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  uint64_t seed = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < size; i += 8) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    std::memcpy(&buffer[i], &seed, std::min<size_t>(8, size - i));
  }

  std::vector<Contender> contenders;
  contenders.push_back({"libdeflate_crc32", run_libdeflate, zantor::CrcKernel::kLibdeflate, {}});
  for (zantor::CrcKernel k : zantor::crc32_kernels())
    if (k != zantor::CrcKernel::kLibdeflate)
      contenders.push_back({zantor::crc32_kernel_name(k), run_kernel, k, {}});

  const uint32_t expected = libdeflate_crc32(0, buffer.get(), size);
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < contenders.size(); ++i) {
      Contender& c = contenders[(i + static_cast<size_t>(round)) % contenders.size()];
      const auto start = Clock::now();
      const uint32_t crc = c.run(c.kernel, buffer.get(), size);
      c.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (crc != expected) {
        std::fprintf(stderr, "%s gives %08x, libdeflate %08x\n", c.name.c_str(), crc, expected);
        return 1;
      }
    }
  }

  std::printf("%zu MiB in memory, one thread, %d interleaved rounds, medians\n", mib, rounds);
  const double base = static_cast<double>(size) / median(contenders[0].seconds) / (1 << 30);
  double best = base;
  for (const Contender& c : contenders) {
    const double gib_s = static_cast<double>(size) / median(c.seconds) / (1 << 30);
    best = std::max(best, gib_s);
    std::printf("  %-18s %7.2f GiB/s  %5.2fx libdeflate\n", c.name.c_str(), gib_s, gib_s / base);
  }
  if (contenders.size() == 1) {
    std::printf("  no VPCLMULQDQ kernel on this processor: the program uses libdeflate itself\n");
  } else {
    std::printf("  fastest kernel %.2fx libdeflate (target at least 1.80x): %s\n", best / base,
                best / base >= 1.8 ? "met" : "NOT met");
  }
  return 0;
}

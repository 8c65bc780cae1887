#include "codec/crc32.h"

#include <libdeflate.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zantor {

namespace {

// In the reflected form a 32-bit word holds a polynomial of degree below 32 with the
// coefficient of x^0 in its highest bit; kPolynomial is P without its x^32 term.
constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr uint32_t kOne = 0x80000000u;      // x^0
constexpr uint32_t kX = 0x40000000u;        // x^1
constexpr uint32_t kXToThe8 = 0x00800000u;  // x^8: one byte shifted through the register

// a * b mod P.
constexpr uint32_t multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = kOne; bit != 0 && a != 0; bit >>= 1) {
    if (a & bit) {
      product ^= b;
      a ^= bit;
    }
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;  // b * x mod P
  }
  return product;
}

// base^n mod P, by repeated squaring.
constexpr uint32_t power(uint32_t base, uint64_t n) {
  uint32_t result = kOne;
  for (uint32_t square = base; n != 0; n >>= 1) {  // base^(2^k) at step k
    if (n & 1) result = multiply(result, square);
    square = multiply(square, square);
  }
  return result;
}

// x^32 mod P is P without its x^32 term.
static_assert(power(kX, 32) == kPolynomial);

// x^(8 * count) mod P.
uint32_t x_to_the_bytes(uint64_t count) { return power(kXToThe8, count); }

uint32_t libdeflate_kernel(uint32_t crc, const void* data, size_t size) {
  return libdeflate_crc32(crc, data, size);
}

#if defined(__x86_64__)

// Folding with carry-less multiplication.
//
// Sixteen bytes loaded little-endian into 128 bits put the message's bits in order: bit j
// of the register is bit j of the piece, which stands for x^(127 - j) of the piece. The
// first 64 bits (the low half) hold the high part H of the piece, the last 64 the low
// part L: piece = H x^64 + L.
//
// A piece d bits before the end of the data counts as piece * x^d, and
//   piece * x^d = H x^(64 + d) + L x^d  ==  H (x^(64 + d) mod P) + L (x^d mod P)   (mod P),
// a polynomial of degree below 96 that takes the place of the piece d bits further on, where
// it is added (XOR) to the bytes there. The register then holds everything before it in the
// same 128 bits, and so on to the end of the data. Several registers side by side fold
// independently, each over the width of them all.
//
// A carry-less multiply of two 64-bit halves of this form, each a polynomial of degree
// below 64 with x^0 in its top bit, gives their product with x^0 in bit 126; read in the
// 128-bit form (x^0 in bit 127) that is the product times x. So the factors are taken one
// power lower: x^(63 + d) for H, x^(d - 1) for L, each of degree below 32 and so placed in
// the upper 32 bits of its half (x^0 in bit 63).
//
// At the end the 128 bits left are a piece with the same remainder as all the data folded
// into it: the CRC register after them is that of those 16 bytes, run through from a
// register of 0, and the bytes after them continue from there.

// The 64-bit factor x^n mod P, x^0 in bit 63.
constexpr uint64_t factor(uint64_t n) { return uint64_t{power(kX, n)} << 32; }

// The two factors that fold a 128-bit piece `bits` further on: for H in the low half,
// for L in the high half.
struct FoldFactors {
  uint64_t high_part;
  uint64_t low_part;
};
constexpr FoldFactors fold_by(uint64_t bits) { return {factor(63 + bits), factor(bits - 1)}; }

#define ZANTOR_CLMUL __attribute__((target("pclmul")))
#define ZANTOR_AVX2_CLMUL __attribute__((target("avx2,vpclmulqdq,pclmul")))
#define ZANTOR_AVX512_CLMUL __attribute__((target("avx512f,vpclmulqdq,pclmul")))

ZANTOR_CLMUL __m128i factors128(FoldFactors f) {
  return _mm_set_epi64x(static_cast<long long>(f.low_part), static_cast<long long>(f.high_part));
}

// `piece` moved on by the distance of `f` (a remainder of the same value there).
ZANTOR_CLMUL __m128i fold128(__m128i piece, FoldFactors f) {
  const __m128i k = factors128(f);
  return _mm_xor_si128(_mm_clmulepi64_si128(piece, k, 0x00), _mm_clmulepi64_si128(piece, k, 0x11));
}

// The CRC-32 of the 16 bytes of `folded` (all the data folded so far, the starting
// register included) followed by the `size` bytes of `rest`, fewer than 64.
ZANTOR_CLMUL uint32_t finish(__m128i folded, const uint8_t* rest, size_t size) {
  alignas(16) uint8_t tail[16 + 64];
  _mm_store_si128(reinterpret_cast<__m128i*>(tail), folded);
  std::memcpy(tail + 16, rest, size);
  // libdeflate takes and gives the register inverted: ~0 starts from a register of 0.
  return libdeflate_crc32(~0u, tail, 16 + size);
}

// Where a kernel starts on a long run of bytes: the bytes up to the next cache line
// through libdeflate, so that no load of the kernel straddles two lines. Shorter runs are
// loaded as they lie.
constexpr size_t kAlignFrom = 4096;
uint32_t align_start(uint32_t crc, const uint8_t*& p, size_t& size) {
  if (size < kAlignFrom) return crc;
  const size_t lead = static_cast<size_t>(-reinterpret_cast<uintptr_t>(p)) & 63;
  crc = libdeflate_crc32(crc, p, lead);
  p += lead;
  size -= lead;
  return crc;
}

// --- Two lanes of 128 bits per register ---------------------------------------------------

constexpr size_t kAvx2Registers = 8;
constexpr size_t kAvx2Width = 32;
constexpr size_t kAvx2Block = kAvx2Registers * kAvx2Width;
// Below this, libdeflate's own kernel is as fast.
constexpr size_t kAvx2Minimum = 1024;
static_assert(kAvx2Minimum >= kAvx2Block && kAlignFrom - 63 >= kAvx2Block);

ZANTOR_AVX2_CLMUL __m256i factors256(FoldFactors f) {
  return _mm256_set_epi64x(static_cast<long long>(f.low_part), static_cast<long long>(f.high_part),
                           static_cast<long long>(f.low_part), static_cast<long long>(f.high_part));
}

// Each lane of `x` moved on by the factors' distance, added to `data`.
ZANTOR_AVX2_CLMUL __m256i fold256(__m256i x, __m256i k, __m256i data) {
  return _mm256_xor_si256(
      _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11)),
      data);
}

ZANTOR_AVX2_CLMUL __m256i load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ZANTOR_AVX2_CLMUL uint32_t avx2_kernel(uint32_t crc, const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  if (size < kAvx2Minimum) return libdeflate_crc32(crc, data, size);
  crc = align_start(crc, p, size);

  __m256i x[kAvx2Registers];
#pragma GCC unroll 8
  for (size_t i = 0; i < kAvx2Registers; ++i) x[i] = load256(p + i * kAvx2Width);
  // The register before the data, added to its first 32 bits.
  x[0] = _mm256_xor_si256(x[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  p += kAvx2Block;
  size -= kAvx2Block;

  const __m256i by_block = factors256(fold_by(kAvx2Block * 8));
  while (size >= kAvx2Block) {
#pragma GCC unroll 8
    for (size_t i = 0; i < kAvx2Registers; ++i) x[i] = fold256(x[i], by_block, load256(p + i * kAvx2Width));
    p += kAvx2Block;
    size -= kAvx2Block;
  }
  // The registers into the last one, then the 32-byte pieces left into it.
  const __m256i by_register = factors256(fold_by(kAvx2Width * 8));
#pragma GCC unroll 8
  for (size_t i = 1; i < kAvx2Registers; ++i) x[i] = fold256(x[i - 1], by_register, x[i]);
  __m256i last = x[kAvx2Registers - 1];
  for (; size >= kAvx2Width; p += kAvx2Width, size -= kAvx2Width)
    last = fold256(last, by_register, load256(p));
  // Its two lanes into one.
  const __m128i folded =
      _mm_xor_si128(fold128(_mm256_castsi256_si128(last), fold_by(128)), _mm256_extracti128_si256(last, 1));
  return finish(folded, p, size);
}

// --- Four lanes of 128 bits per register --------------------------------------------------

constexpr size_t kAvx512Registers = 4;
constexpr size_t kAvx512Width = 64;
constexpr size_t kAvx512Block = kAvx512Registers * kAvx512Width;
constexpr size_t kAvx512Minimum = 512;
static_assert(kAvx512Minimum >= kAvx512Block && kAlignFrom - 63 >= kAvx512Block);

ZANTOR_AVX512_CLMUL __m512i factors512(FoldFactors f) {
  const auto high = static_cast<long long>(f.high_part), low = static_cast<long long>(f.low_part);
  return _mm512_set_epi64(low, high, low, high, low, high, low, high);
}

ZANTOR_AVX512_CLMUL __m512i fold512(__m512i x, __m512i k, __m512i data) {
  // 0x96: the XOR of the three operands.
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), data, 0x96);
}

ZANTOR_AVX512_CLMUL __m512i load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

ZANTOR_AVX512_CLMUL uint32_t avx512_kernel(uint32_t crc, const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  if (size < kAvx512Minimum) return libdeflate_crc32(crc, data, size);
  crc = align_start(crc, p, size);

  __m512i x[kAvx512Registers];
#pragma GCC unroll 8
  for (size_t i = 0; i < kAvx512Registers; ++i) x[i] = load512(p + i * kAvx512Width);
  x[0] = _mm512_xor_si512(x[0], _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  p += kAvx512Block;
  size -= kAvx512Block;

  const __m512i by_block = factors512(fold_by(kAvx512Block * 8));
  while (size >= kAvx512Block) {
#pragma GCC unroll 8
    for (size_t i = 0; i < kAvx512Registers; ++i)
      x[i] = fold512(x[i], by_block, load512(p + i * kAvx512Width));
    p += kAvx512Block;
    size -= kAvx512Block;
  }
  const __m512i by_register = factors512(fold_by(kAvx512Width * 8));
#pragma GCC unroll 8
  for (size_t i = 1; i < kAvx512Registers; ++i) x[i] = fold512(x[i - 1], by_register, x[i]);
  __m512i last = x[kAvx512Registers - 1];
  for (; size >= kAvx512Width; p += kAvx512Width, size -= kAvx512Width)
    last = fold512(last, by_register, load512(p));
  // Its four lanes into one: each moved on by its distance from the last.
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, last);
  __m128i folded = lanes[3];
  folded = _mm_xor_si128(folded, fold128(lanes[0], fold_by(384)));
  folded = _mm_xor_si128(folded, fold128(lanes[1], fold_by(256)));
  folded = _mm_xor_si128(folded, fold128(lanes[2], fold_by(128)));
  return finish(folded, p, size);
}

bool can_run(CrcKernel kernel) {
  __builtin_cpu_init();
  const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("vpclmulqdq");
  switch (kernel) {
    case CrcKernel::kLibdeflate:
      return true;
    case CrcKernel::kAvx2Vpclmul:
      return clmul && __builtin_cpu_supports("avx2");
    case CrcKernel::kAvx512Vpclmul:
      return clmul && __builtin_cpu_supports("avx512f");
  }
  return false;
}

#else  // not x86-64: libdeflate alone

bool can_run(CrcKernel kernel) { return kernel == CrcKernel::kLibdeflate; }

#endif

using KernelFunction = uint32_t (*)(uint32_t, const void*, size_t);

KernelFunction function_of(CrcKernel kernel) {
  if (!can_run(kernel)) return libdeflate_kernel;
#if defined(__x86_64__)
  if (kernel == CrcKernel::kAvx2Vpclmul) return avx2_kernel;
  if (kernel == CrcKernel::kAvx512Vpclmul) return avx512_kernel;
#endif
  return libdeflate_kernel;
}

}  // namespace

std::vector<CrcKernel> crc32_kernels() {
  std::vector<CrcKernel> kernels;
  for (CrcKernel k : {CrcKernel::kLibdeflate, CrcKernel::kAvx2Vpclmul, CrcKernel::kAvx512Vpclmul})
    if (can_run(k)) kernels.push_back(k);
  return kernels;
}

const char* crc32_kernel_name(CrcKernel kernel) {
  switch (kernel) {
    case CrcKernel::kLibdeflate:
      return "libdeflate";
    case CrcKernel::kAvx2Vpclmul:
      return "avx2-vpclmul";
    case CrcKernel::kAvx512Vpclmul:
      return "avx512-vpclmul";
  }
  return "?";
}

uint32_t crc32_update_with(CrcKernel kernel, uint32_t crc, const void* data, size_t size) {
  return function_of(kernel)(crc, data, size);
}

uint32_t crc32_update(uint32_t crc, const void* data, size_t size) {
  static const KernelFunction best = function_of(crc32_kernels().back());
  return best(crc, data, size);
}

uint32_t crc32_zeros(uint32_t crc, uint64_t count) {
  // The register (the complement of the CRC) times x for every zero bit shifted in.
  // Zero bytes add nothing else, so n of them multiply it by x^(8n) mod P.
  return ~multiply(x_to_the_bytes(count), ~crc);
}

}  // namespace zantor

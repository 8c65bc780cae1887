// The standard reflected CRC-32 (polynomial 0xEDB88320, the one of zlib and PNG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zantor {

// Continues `crc` (the CRC-32 of the bytes before, 0 for none) over `size` more bytes,
// with the fastest kernel this processor runs (chosen once, on the first call).
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

// Continues `crc` over `count` zero bytes without reading them, by arithmetic on
// polynomials over GF(2): a few dozen multiplications whatever the count, so a hole of
// a sparse file costs nothing to checksum.
uint32_t crc32_zeros(uint32_t crc, uint64_t count);

// The ways of computing the CRC-32. Every kernel gives the same value; they differ in
// speed and in the instructions they need.
enum class CrcKernel {
  kLibdeflate,      // libdeflate's own: runs everywhere
  kAvx2Vpclmul,     // folding 2 x 128 bits per register (AVX2 + VPCLMULQDQ)
  kAvx512Vpclmul,   // folding 4 x 128 bits per register (AVX-512F + VPCLMULQDQ)
};

// The kernels this processor can run, slowest first: the last is the one crc32_update uses.
std::vector<CrcKernel> crc32_kernels();

// A kernel's name, for the tests and the bench ("libdeflate", "avx2-vpclmul", ...).
const char* crc32_kernel_name(CrcKernel kernel);

// crc32_update with the kernel named. A kernel this processor cannot run is not run:
// libdeflate computes the value instead.
uint32_t crc32_update_with(CrcKernel kernel, uint32_t crc, const void* data, size_t size);

}  // namespace zantor

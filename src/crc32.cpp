#include "crc32.h"

#include <libdeflate.h>

namespace zantor {

namespace {

// In the reflected form a 32-bit word holds a polynomial of degree below 32 with the
// coefficient of x^0 in its highest bit; kPolynomial is P without its x^32 term.
constexpr uint32_t kPolynomial = 0xEDB88320u;
constexpr uint32_t kOne = 0x80000000u;      // x^0
constexpr uint32_t kXToThe8 = 0x00800000u;  // x^8: one byte shifted through the register

// a * b mod P.
uint32_t multiply(uint32_t a, uint32_t b) {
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

// x^(8 * count) mod P, by repeated squaring.
uint32_t x_to_the_bytes(uint64_t count) {
  uint32_t result = kOne;
  uint32_t square = kXToThe8;  // x^(8 * 2^k) at step k
  for (; count != 0; count >>= 1) {
    if (count & 1) result = multiply(result, square);
    square = multiply(square, square);
  }
  return result;
}

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t size) {
  return libdeflate_crc32(crc, data, size);
}

uint32_t crc32_zeros(uint32_t crc, uint64_t count) {
  // The register (the complement of the CRC) times x for every zero bit shifted in.
  // Zero bytes add nothing else, so n of them multiply it by x^(8n) mod P.
  return ~multiply(x_to_the_bytes(count), ~crc);
}

}  // namespace zantor

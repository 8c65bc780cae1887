// The standard reflected CRC-32 (polynomial 0xEDB88320, the one of zlib and PNG).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zantor {

// Continues `crc` (the CRC-32 of the bytes before, 0 for none) over `size` more bytes.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

// Continues `crc` over `count` zero bytes without reading them, by arithmetic on
// polynomials over GF(2): a few dozen multiplications whatever the count, so a hole of
// a sparse file costs nothing to checksum.
uint32_t crc32_zeros(uint32_t crc, uint64_t count);

}  // namespace zantor

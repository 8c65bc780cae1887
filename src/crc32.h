// The standard reflected CRC-32 (polynomial 0xEDB88320, the one of zlib and PNG).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zantor {

// Continues `crc` (the CRC-32 of the bytes before, 0 for none) over `size` more bytes.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

}  // namespace zantor

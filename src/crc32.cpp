#include "crc32.h"

#include <libdeflate.h>

namespace zantor {

uint32_t crc32_update(uint32_t crc, const void* data, size_t size) {
  return libdeflate_crc32(crc, data, size);
}

}  // namespace zantor

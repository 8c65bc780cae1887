// Small builders of the bytes and entries that unit tests compare the program's files
// with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/formats.h"
#include "core/entry.h"

namespace zantor::testing {

// An entry with this name and every other field zero; the name is not copied.
inline FileEntry named(std::string_view name) {
  FileEntry e;
  e.name = name;
  return e;
}

// A 32-bit value as the files store it: four bytes, least significant first. A signed
// value is stored in two's complement.
inline std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The 82-byte header of an image file whose last index is `last_index`.
inline std::string image_header(int32_t last_index) {
  return std::string("ZANTOR\0" "0.9.9\0" "\0", 14) + le32(last_index) + std::string(64, '\0');
}

// The 94-byte header of a change data file with these four fields.
inline std::string diffdata_header(int32_t dupes, int32_t added, int32_t deleted,
                                   int32_t changed) {
  return std::string("DIFDAT\0" "0.9.9\0" "\0", 14) + le32(dupes) + le32(added) + le32(deleted) +
         le32(changed) + std::string(64, '\0');
}

}  // namespace zantor::testing

// Small builders of the entries and bytes that unit tests hand the program and compare
// its files with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/formats.h"
#include "core/entry.h"

namespace zantor::testing {

// An entry with this name and every other field zero; the name is not copied.
inline FileEntry named(std::string_view name) {
  FileEntry e;
  e.name = name;
  return e;
}

// The date and time of entry(): 2024-12-01 13:30:14, packed as the entries keep it (the
// time counts two seconds).
inline constexpr uint16_t kEntryDate = (44 << 9) | (12 << 5) | 1;
inline constexpr uint16_t kEntryTime = (13 << 11) | (30 << 5) | 7;

// An entry of a file written at kEntryDate and kEntryTime, with these fields and every
// other one zero; the name is not copied.
// An entry with every stored field given, for the tests of the listing and of change
// detection: the date 0x2821 (1 January 2000) unless one is given. The name is not copied.
inline FileEntry dated_entry(std::string_view name, uint32_t size = 0, uint16_t date = 0x2821,
                             uint16_t time = 0, uint8_t attrib = 0, uint32_t crc = 0) {
  FileEntry e;
  e.name = name;
  e.size = size;
  e.wr_date = date;
  e.wr_time = time;
  e.attrib = attrib;
  e.crc = crc;
  return e;
}

inline FileEntry entry(std::string_view name, uint32_t size, uint8_t attrib = 0, uint32_t crc = 0) {
  FileEntry e = named(name);
  e.size = size;
  e.wr_date = kEntryDate;
  e.wr_time = kEntryTime;
  e.attrib = attrib;
  e.crc = crc;
  return e;
}

// The same entry with its name copied into `names`, so that it lives as long as they do.
inline FileEntry entry(NameStore& names, std::string_view name, uint32_t size, uint8_t attrib = 0,
                       uint32_t crc = 0) {
  FileEntry e = entry(name, size, attrib, crc);
  EXPECT_TRUE(names.add(name, e.name));
  return e;
}

// The names of `list`, in its order.
inline std::vector<std::string> names_of(const std::vector<FileEntry>& list) {
  std::vector<std::string> names;
  for (const FileEntry& e : list) names.emplace_back(e.name);
  return names;
}

// The paths of a large image: `count` of them below `dir`, numbered from 100000 on so
// that they sort in the order they come, each followed by `tail`.
inline std::vector<std::string> numbered_paths(std::string_view dir, int count,
                                               std::string_view tail = {}) {
  std::vector<std::string> paths;
  paths.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    paths.push_back(std::string(dir) + std::to_string(100000 + i) + std::string(tail));
  return paths;
}

// `n` bytes that look random, the same for the same `seed`: what a file of data holds.
inline std::string pseudo_random_bytes(size_t n, uint32_t seed) {
  std::string bytes(n, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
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

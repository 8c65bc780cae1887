// The two files of fixed byte layout: the image file and the change data file. Their
// constants, encoders and decoders live here, shared by zantor and zantor-dump.
//
// Both are little-endian, without gaps, and begin alike: a 7-byte magic, the 6-byte
// version "0.9.9" with its zero byte, a reserved zero byte, then 32-bit signed last
// indices (number of records minus one, -1 for none). Names are one length byte followed
// by that many bytes of the full path, without a terminating zero.
//
// Image file:
//   header, 82 bytes: "ZANTOR\0" (7), "0.9.9\0" (6), reserved 0 (1),
//                     last_index int32 (4, -1 when empty), 64 zero bytes
//   records, 17 bytes each (see store_entry()), last_index + 1 of them, in compare order
//   names, one per record in record order: a length byte, then the bytes of the name
//
// Change data file:
//   header, 94 bytes: "DIFDAT\0" (7), "0.9.9\0" (6), reserved 0 (1),
//                     dupes_last, added_last, deleted_last, changed_last (int32 each),
//                     64 zero bytes
//   then the names of the added, deleted, changed and duplicate lists, in that order,
//   each list only when its field is greater than 0: field + 1 names.
//   A field is the list's last index when the list was built in this run (-1: empty),
//   and 0 when it was not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zantor.h"

namespace zantor {

struct ChangeLists;

// Both files carry the program's version, kVersion, in their header.
inline constexpr size_t kMagicSize = 7;
inline constexpr size_t kVersionOffset = 7;
inline constexpr size_t kVersionSize = 6;
inline constexpr size_t kReservedOffset = 13;
inline constexpr size_t kMaxNameLength = 255;

// --- Image file ------------------------------------------------------------------------
inline constexpr std::string_view kImageMagic{"ZANTOR\0", kMagicSize};
inline constexpr size_t kImageHeaderSize = 82;
inline constexpr size_t kImageLastIndexOffset = 14;

// The bytes of an image file holding `entries` in their order. Names are at most 255
// bytes (the walker stores no longer ones).
std::string encode_image(const std::vector<FileEntry>& entries);

// What the first bytes of a file at the image path say it is.
enum class HeaderKind {
  kImage,         // magic and version of this program, a whole header
  kForeign,       // no image magic: some other file
  kOtherVersion,  // image magic, another version
  kDamaged,       // image magic and version, but the header is cut short or absurd
};
HeaderKind classify_header(std::string_view bytes);

// The last index an image header holds; `header` has at least kImageHeaderSize bytes.
int32_t image_last_index(std::string_view header);

enum class DecodeResult {
  kOk,
  kDamaged,  // not exactly the bytes of an image file (see decode_image())
  kNoMemory,
};
// Reads an image file's bytes into `image` (emptied first). The bytes are untrusted:
// nothing past them is read, and a last index that needs more bytes than there are is
// refused before anything is allocated. Damaged: shorter than the header or the
// records, a last index below -1, a name missing or running past the end, bytes after
// the last name, or names out of compare() order (equal names may follow each other).
// Magic, version, the reserved and spare bytes and the name slots are not looked at.
DecodeResult decode_image(std::string_view bytes, Image& image);

// The most bytes an image with this many entries can need.
uint64_t max_image_size(int64_t last_index);

// --- Change data file ------------------------------------------------------------------
inline constexpr std::string_view kChangeDataMagic{"DIFDAT\0", kMagicSize};
inline constexpr const char* kChangeDataName = "diffdata.znt";
inline constexpr size_t kChangeDataHeaderSize = 94;

// The bytes of the change data file. `changes` is null when change detection did not
// run, `dupes` when the duplicate scan did not.
std::string encode_diffdata(const ChangeLists* changes, const std::vector<FileEntry>* dupes);

}  // namespace zantor

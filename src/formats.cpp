#include "formats.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "report.h"

namespace zantor {

namespace {

// The version field: the program's version and its zero byte.
std::string_view version_field() { return {kVersion, kVersionSize}; }

void put_int32(std::string& bytes, int32_t value) {
  unsigned char field[4];
  put_le32(field, static_cast<uint32_t>(value));
  bytes.append(reinterpret_cast<const char*>(field), sizeof field);
}

}  // namespace

int32_t image_last_index(std::string_view header) {
  return static_cast<int32_t>(
      get_le32(reinterpret_cast<const unsigned char*>(header.data()) + kImageLastIndexOffset));
}

// --- Image file ----------------------------------------------------------------------------

std::string encode_image(const std::vector<FileEntry>& entries) {
  size_t total = kImageHeaderSize + kStoredEntrySize * entries.size();
  for (const FileEntry& e : entries) total += 1 + std::min(e.name.size(), kMaxNameLength);
  std::string bytes(total, '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());

  std::memcpy(p, kImageMagic.data(), kMagicSize);
  std::memcpy(p + kVersionOffset, version_field().data(), kVersionSize);
  p[kReservedOffset] = 0;
  put_le32(p + kImageLastIndexOffset, static_cast<uint32_t>(static_cast<int32_t>(entries.size()) - 1));
  // The 64 spare bytes stay zero.

  unsigned char* at = p + kImageHeaderSize;
  for (const FileEntry& e : entries) {
    store_entry(e, at);
    at += kStoredEntrySize;
  }
  for (const FileEntry& e : entries) {
    const size_t length = std::min(e.name.size(), kMaxNameLength);
    *at++ = static_cast<unsigned char>(length);
    std::memcpy(at, e.name.data(), length);
    at += length;
  }
  return bytes;
}

HeaderKind classify_header(std::string_view bytes) {
  if (bytes.size() < kMagicSize || bytes.substr(0, kMagicSize) != kImageMagic)
    return HeaderKind::kForeign;
  if (bytes.size() < kReservedOffset) return HeaderKind::kDamaged;
  if (bytes.substr(kVersionOffset, kVersionSize) != version_field())
    return HeaderKind::kOtherVersion;
  if (bytes.size() < kImageHeaderSize || image_last_index(bytes) < -1) return HeaderKind::kDamaged;
  return HeaderKind::kImage;
}

uint64_t max_image_size(int64_t last_index) {
  const int64_t n = last_index < -1 ? 0 : last_index + 1;
  return kImageHeaderSize + static_cast<uint64_t>(n) * (kStoredEntrySize + 1 + kMaxNameLength);
}

namespace {

DecodeResult decode_into(std::string_view bytes, Image& image) {
  if (bytes.size() < kImageHeaderSize) return DecodeResult::kDamaged;
  const int32_t last_index = image_last_index(bytes);
  if (last_index < -1) return DecodeResult::kDamaged;
  const uint64_t count = static_cast<uint64_t>(static_cast<int64_t>(last_index) + 1);
  const uint64_t records_end = kImageHeaderSize + count * kStoredEntrySize;
  // Each record is followed later by at least its name's length byte.
  if (records_end + count > bytes.size()) return DecodeResult::kDamaged;

  try {
    image.entries.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return DecodeResult::kNoMemory;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (uint64_t k = 0; k < count; ++k)
    image.entries.push_back(load_entry(p + kImageHeaderSize + k * kStoredEntrySize));

  // Every record has its whole name, the names end exactly where the file ends, and
  // they come in compare() order, which change detection's binary search relies on.
  size_t at = static_cast<size_t>(records_end);
  const FileEntry* before = nullptr;
  for (FileEntry& entry : image.entries) {
    if (at >= bytes.size()) return DecodeResult::kDamaged;
    const size_t length = p[at++];
    if (length > bytes.size() - at) return DecodeResult::kDamaged;
    if (!image.names.add(bytes.substr(at, length), entry.name)) return DecodeResult::kNoMemory;
    at += length;
    if (before != nullptr && compare(*before, entry) > 0) return DecodeResult::kDamaged;
    before = &entry;
  }
  if (at != bytes.size()) return DecodeResult::kDamaged;
  return DecodeResult::kOk;
}

}  // namespace

DecodeResult decode_image(std::string_view bytes, Image& image) {
  image.entries.clear();
  image.names.clear();
  DecodeResult result = decode_into(bytes, image);
  if (result != DecodeResult::kOk) {
    image.entries.clear();
    image.names.clear();
  }
  return result;
}

// --- Change data file ------------------------------------------------------------------------

namespace {

// A list's field: its last index when it was built, 0 when it was not.
int32_t field_of(const std::vector<FileEntry>* list) {
  return list == nullptr ? 0 : static_cast<int32_t>(list->size()) - 1;
}

void put_names(std::string& bytes, const std::vector<FileEntry>* list) {
  int32_t field = field_of(list);
  // A field of 0 stores no names, even when the list holds one record.
  if (field <= 0) return;
  for (const FileEntry& e : *list) {
    // Paths are at most 255 bytes (kMaxPath): the walker and the image loader keep no
    // longer ones, so one length byte always holds the whole length.
    const size_t length = std::min(e.name.size(), kMaxNameLength);
    bytes += static_cast<char>(length);
    bytes += e.name.substr(0, length);
  }
}

}  // namespace

std::string encode_diffdata(const ChangeLists* changes, const std::vector<FileEntry>* dupes) {
  const std::vector<FileEntry>* added = changes ? &changes->addedList : nullptr;
  const std::vector<FileEntry>* deleted = changes ? &changes->deletedList : nullptr;
  const std::vector<FileEntry>* changed = changes ? &changes->changedList : nullptr;

  std::string bytes;
  bytes.append(kChangeDataMagic);
  bytes.append(version_field());
  bytes += '\0';  // reserved
  put_int32(bytes, field_of(dupes));
  put_int32(bytes, field_of(added));
  put_int32(bytes, field_of(deleted));
  put_int32(bytes, field_of(changed));
  bytes.append(64, '\0');  // spare
  put_names(bytes, added);
  put_names(bytes, deleted);
  put_names(bytes, changed);
  put_names(bytes, dupes);
  return bytes;
}

}  // namespace zantor

#include "image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "crc32.h"
#include "patmat.h"
#include "platform.h"
#include "progress.h"

namespace zantor {

namespace {

constexpr char kMagic[7] = {'Z', 'A', 'N', 'T', 'O', 'R', '\0'};
constexpr char kVersionField[6] = {'0', '.', '9', '.', '9', '\0'};
constexpr size_t kMagicOffset = 0;
constexpr size_t kVersionOffset = 7;
constexpr size_t kReservedOffset = 13;
constexpr size_t kLastIndexOffset = 14;
constexpr size_t kMaxNameLength = 255;

int32_t last_index_of(std::string_view header) {
  return static_cast<int32_t>(
      get_le32(reinterpret_cast<const unsigned char*>(header.data()) + kLastIndexOffset));
}

Status damaged(const std::string& imagePath) {
  return Status::failure(imagePath +
                         " is a damaged zantor database.  Delete it or restore it from a backup.");
}

}  // namespace

// --- Checksums -------------------------------------------------------------------------

char* allocate_crc_buffer(size_t size) { return new (std::nothrow) char[size]; }

Status filecrc(Platform& platform, const std::string& path, uint32_t& crc, bool& have,
               CrcBufferAllocator allocate) {
  crc = 0;
  have = false;
  std::unique_ptr<LockedInput> in = platform.open_deny_write(path);
  if (!in) return Status::ok();

  // The length measured now, not the size the scan recorded, decides what is read.
  const uint64_t length = in->length();
  uint32_t value = 0;
  uint64_t total = 0;
  if (length <= CRC_WHOLE_FILE_LIMIT) {
    const auto size = static_cast<size_t>(length);
    std::unique_ptr<char[]> buffer(allocate(size));
    if (!buffer) return error(ENOMEM, "on CRC buffer allocation (file " + path + ")");
    size_t got = in->read(buffer.get(), size);
    value = crc32_update(value, buffer.get(), got);
    total = got;
  } else {
    std::unique_ptr<char[]> buffer(allocate(CRC_BLOCK_SIZE));
    if (!buffer) return error(ENOMEM, "on CRC buffer block allocation (file " + path + ")");
    while (size_t got = in->read(buffer.get(), CRC_BLOCK_SIZE)) {
      value = crc32_update(value, buffer.get(), got);
      total += got;
    }
  }
  // A short read (a read error) or a file that changed meanwhile would give a
  // checksum of contents the file never had.
  if (total != length || !in->unchanged()) return Status::ok();
  crc = value;
  have = true;
  return Status::ok();
}

Status crcimage(Platform& platform, Image& current, const std::vector<std::string>& crcList,
                ProgressLine& progress, CrcBufferAllocator allocate) {
  for (FileEntry& entry : current.entries) {
    const std::string upper = upper_ascii(entry.name);
    for (const std::string& pattern : crcList) {
      if (patmat(upper.c_str(), pattern.c_str()) == 0) continue;
      if (entry.size == 0) continue;
      progress.printcdir(entry.name);
      uint32_t crc = 0;
      bool have = false;
      if (Status s = filecrc(platform, std::string(entry.name), crc, have, allocate); s.failed())
        return s;
      if (have) {
        entry.crc = crc;
        entry.attrib |= ATTRIB_HAS_CRC;
      }
      break;
    }
  }
  return Status::ok();
}

// --- The file format -------------------------------------------------------------------

std::string encode_image(const std::vector<FileEntry>& entries) {
  size_t total = kImageHeaderSize + kStoredEntrySize * entries.size();
  for (const FileEntry& e : entries) total += 1 + std::min(e.name.size(), kMaxNameLength);
  std::string bytes(total, '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());

  std::memcpy(p + kMagicOffset, kMagic, sizeof kMagic);
  std::memcpy(p + kVersionOffset, kVersionField, sizeof kVersionField);
  p[kReservedOffset] = 0;
  put_le32(p + kLastIndexOffset, static_cast<uint32_t>(static_cast<int32_t>(entries.size()) - 1));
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
  if (bytes.size() < kVersionOffset || bytes.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0)
    return HeaderKind::kForeign;
  if (bytes.size() < kReservedOffset) return HeaderKind::kDamaged;
  if (bytes.compare(kVersionOffset, sizeof kVersionField, kVersionField, sizeof kVersionField) != 0)
    return HeaderKind::kOtherVersion;
  if (bytes.size() < kImageHeaderSize || last_index_of(bytes) < -1) return HeaderKind::kDamaged;
  return HeaderKind::kImage;
}

uint64_t max_image_size(int64_t last_index) {
  const int64_t n = last_index < -1 ? 0 : last_index + 1;
  return kImageHeaderSize + static_cast<uint64_t>(n) * (kStoredEntrySize + 1 + kMaxNameLength);
}

DecodeResult decode_image(std::string_view bytes, Image& image) {
  image.entries.clear();
  image.names.clear();
  if (bytes.size() < kImageHeaderSize) return DecodeResult::kDamaged;
  const int32_t last_index = last_index_of(bytes);
  if (last_index < -1) return DecodeResult::kDamaged;
  const uint64_t count = static_cast<uint64_t>(static_cast<int64_t>(last_index) + 1);
  const uint64_t records_end = kImageHeaderSize + count * kStoredEntrySize;
  if (records_end > bytes.size()) return DecodeResult::kDamaged;

  try {
    image.entries.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return DecodeResult::kNoMemory;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (uint64_t k = 0; k < count; ++k)
    image.entries.push_back(load_entry(p + kImageHeaderSize + k * kStoredEntrySize));

  size_t at = static_cast<size_t>(records_end);
  for (FileEntry& entry : image.entries) {
    size_t length = 0;  // a names section that ends early gives empty names
    if (at < bytes.size()) length = p[at++];
    length = std::min(length, bytes.size() - at);
    if (!image.names.add(bytes.substr(at, length), entry.name)) return DecodeResult::kNoMemory;
    at += length;
  }
  return DecodeResult::kOk;
}

// --- The file on disk ----------------------------------------------------------------------

Status checkimage(Platform& platform, const std::string& imagePath) {
  if (!platform.exists(imagePath)) return Status::ok();
  std::string header;
  if (int err = platform.read_file(imagePath, header, kImageHeaderSize); err != 0)
    return error(err, "on " + imagePath);
  switch (classify_header(header)) {
    case HeaderKind::kImage:
      return Status::ok();
    case HeaderKind::kForeign:
      return Status::failure(imagePath + " is not a zantor database.  Correct your configuration.");
    case HeaderKind::kDamaged:
      return damaged(imagePath);
    case HeaderKind::kOtherVersion:
      platform.out(imagePath + " from wrong version -- deleted.\n");
      if (int err = platform.remove_file(imagePath); err != 0) return error(err, "on " + imagePath);
      return Status::ok();
  }
  return Status::ok();
}

Status saveimage(Platform& platform, const Image& current, RunPaths& paths) {
  std::string path;
  WriteStep failed = WriteStep::kCreate;
  if (int err = write_new_file(platform, paths.tempPath, encode_image(current.entries), path,
                               &failed);
      err != 0) {
    switch (failed) {
      case WriteStep::kCreate:
        return error(err, "on temporary file open");
      case WriteStep::kWrite:
        return error(err, "on temporary file write");
      case WriteStep::kSync:
        return error(err, "on temporary file flush");
      case WriteStep::kClose:
        return error(err, "on temporary file close");
    }
  }
  paths.tempPath = path;
  return Status::ok();
}

Status loadimage(Platform& platform, const std::string& imagePath, Image& previous) {
  platform.out("Loading previous image...\n");
  std::string bytes;
  if (int err = platform.read_file(imagePath, bytes, kImageHeaderSize); err != 0)
    return error(err, "on " + imagePath);
  if (bytes.size() < kImageHeaderSize) return damaged(imagePath);
  // Read no more than an image of this many entries can hold, whatever the file's size.
  const uint64_t limit = max_image_size(last_index_of(bytes));
  if (int err = platform.read_file(imagePath, bytes, static_cast<size_t>(limit)); err != 0)
    return error(err, "on " + imagePath);
  switch (decode_image(bytes, previous)) {
    case DecodeResult::kOk:
      return Status::ok();
    case DecodeResult::kDamaged:
      return damaged(imagePath);
    case DecodeResult::kNoMemory:
      return error(ENOMEM, "on image loading");
  }
  return Status::ok();
}

Status installimage(Platform& platform, RunPaths& paths, Image& previous, bool& loaded) {
  loaded = false;
  const bool had_image = platform.exists(paths.imagePath);
  if (had_image) {
    if (Status s = loadimage(platform, paths.imagePath, previous); s.failed()) {
      platform.remove_file(paths.tempPath);
      return s;
    }
  }
  // One atomic step: the old image stays whole at its path until the new one takes it.
  if (int err = platform.rename_file(paths.tempPath, paths.imagePath); err != 0) {
    platform.remove_file(paths.tempPath);
    return error(err, "on moving the new image to " + paths.imagePath);
  }
  if (!had_image) platform.out("New image created.\n");
  loaded = had_image;
  return Status::ok();
}

}  // namespace zantor

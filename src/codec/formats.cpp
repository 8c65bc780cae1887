#include "codec/formats.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "codec/crc32.h"
#include "core/changes.h"

namespace zantor {

namespace {

void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The version field: the program's version and its zero byte.
std::string_view version_field() { return {kVersion, kVersionSize}; }

void put_int32(std::string& bytes, int32_t value) {
  unsigned char field[4];
  put_le32(field, static_cast<uint32_t>(value));
  bytes.append(reinterpret_cast<const char*>(field), sizeof field);
}

}  // namespace

void store_entry(const FileEntry& entry, unsigned char* out) {
  put_le32(out + 0, 0);
  put16(out + 4, entry.wr_time);
  put16(out + 6, entry.wr_date);
  put_le32(out + 8, entry.size);
  put_le32(out + 12, entry.crc);
  out[16] = entry.attrib;
}

FileEntry load_entry(const unsigned char* in) {
  FileEntry entry;
  entry.wr_time = get16(in + 4);
  entry.wr_date = get16(in + 6);
  entry.size = get_le32(in + 8);
  entry.crc = get_le32(in + 12);
  entry.attrib = in[16];
  return entry;
}

int32_t image_last_index(std::string_view header) {
  return static_cast<int32_t>(
      get_le32(reinterpret_cast<const unsigned char*>(header.data()) + kImageLastIndexOffset));
}

// --- Image file ----------------------------------------------------------------------------

namespace {

// The image's bytes, piece by piece; `watch` is null for an image without extension.
// `sequence` goes into the header only with kImageSealed in `flags`.
int encode_pieces(const std::vector<FileEntry>& entries, const WatchTable* watch, uint8_t flags,
                  uint64_t sequence, const std::function<int(std::string_view)>& sink,
                  std::string_view dirs = {}) {
  std::string piece;
  piece.reserve(kImagePieceSize);
  // Adds `size` bytes written by `put` to the piece, handing the piece on first when they
  // would not fit.
  auto add = [&](size_t size, auto&& put) -> int {
    if (piece.size() + size > kImagePieceSize) {
      if (int err = sink(piece); err != 0) return err;
      piece.clear();
    }
    const size_t at = piece.size();
    piece.resize(at + size);
    put(reinterpret_cast<unsigned char*>(piece.data() + at));
    return 0;
  };
  // Adds bytes of any length, filling each piece before handing it on; whole pieces of
  // them go to the sink as they are, without a copy.
  auto add_bytes = [&](std::string_view bytes) -> int {
    while (!bytes.empty()) {
      if (piece.size() == kImagePieceSize) {
        if (int err = sink(piece); err != 0) return err;
        piece.clear();
      }
      if (piece.empty() && bytes.size() >= kImagePieceSize) {
        if (int err = sink(bytes.substr(0, kImagePieceSize)); err != 0) return err;
        bytes.remove_prefix(kImagePieceSize);
        continue;
      }
      const size_t take = std::min(bytes.size(), kImagePieceSize - piece.size());
      piece.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    return 0;
  };

  int err = add(kImageHeaderSize, [&](unsigned char* p) {
    std::memset(p, 0, kImageHeaderSize);  // the reserved and the 64 spare bytes stay zero
    std::memcpy(p, kImageMagic.data(), kMagicSize);
    std::memcpy(p + kVersionOffset, version_field().data(), kVersionSize);
    put_le32(p + kImageLastIndexOffset,
             static_cast<uint32_t>(static_cast<int32_t>(entries.size()) - 1));
    p[kImageFlagsOffset] = flags;
    if (flags & kImageSealed) put_le64(p + kImageSequenceOffset, sequence);
  });
  for (size_t k = 0; err == 0 && k < entries.size(); ++k)
    err = add(kStoredEntrySize, [&](unsigned char* p) { store_entry(entries[k], p); });
  for (size_t k = 0; err == 0 && k < entries.size(); ++k) {
    const std::string_view name = entries[k].name;
    const size_t length = std::min(name.size(), kMaxNameLength);
    err = add(1 + length, [&](unsigned char* p) {
      p[0] = static_cast<unsigned char>(length);
      std::memcpy(p + 1, name.data(), length);
    });
  }
  if (watch != nullptr && err == 0) {
    const auto& records = watch->records();
    const std::string& pool = watch->pool();
    unsigned char head[kExtensionHeaderSize];
    std::memcpy(head, kExtensionMagic.data(), kExtensionMagic.size());
    head[7] = kExtensionVersion;
    put_le32(head + 8, watch->words());
    put_le32(head + 12, static_cast<uint32_t>(watch->record_size()));
    put_le32(head + 16, static_cast<uint32_t>(entries.size()));
    put_le32(head + 20, static_cast<uint32_t>(pool.size()));
    put_le64(head + 24, kExtensionHeaderSize + records.size() + pool.size() + dirs.size() + 4);
    const std::string_view parts[] = {
        {reinterpret_cast<const char*>(head), sizeof head},
        pool,
        {reinterpret_cast<const char*>(records.data()), records.size()},
        dirs,
    };
    uint32_t crc = 0;
    for (std::string_view part : parts) {
      // No bytes, no update: an empty part may have no address, and a null one starts
      // the CRC afresh.
      if (!part.empty()) crc = crc32_update(crc, part.data(), part.size());
      if (err == 0) err = add_bytes(part);
    }
    if (err == 0) err = add(4, [&](unsigned char* p) { put_le32(p, crc); });
  }
  if (err == 0 && !piece.empty()) err = sink(piece);
  return err;
}

// The directories' part of the extension (dirs): their number (u32), their pool's
// length (u32) and pool, then each as its stored entry, its name (a length byte and the
// bytes) and its record.
std::string encode_directories(const Image& image) {
  const WatchTable& t = image.dirs_watch;
  std::string out(8, '\0');
  put_le32(reinterpret_cast<unsigned char*>(out.data()), static_cast<uint32_t>(image.dirs.size()));
  put_le32(reinterpret_cast<unsigned char*>(out.data()) + 4, static_cast<uint32_t>(t.pool().size()));
  out += t.pool();
  unsigned char stored[kStoredEntrySize];
  for (size_t i = 0; i < image.dirs.size(); ++i) {
    store_entry(image.dirs[i], stored);
    out.append(reinterpret_cast<const char*>(stored), kStoredEntrySize);
    const std::string_view name = image.dirs[i].name.substr(0, kMaxNameLength);
    out += static_cast<char>(name.size());
    out += name;
    out.append(reinterpret_cast<const char*>(t.records().data()) + i * t.record_size(),
               t.record_size());
  }
  return out;
}

}  // namespace

uint64_t image_sequence(std::string_view header) {
  return get_le64(reinterpret_cast<const unsigned char*>(header.data()) + kImageSequenceOffset);
}

int encode_image(const std::vector<FileEntry>& entries,
                 const std::function<int(std::string_view)>& sink) {
  return encode_pieces(entries, nullptr, 0, 0, sink);
}

int encode_image(const Image& image, bool sealed,
                 const std::function<int(std::string_view)>& sink, uint64_t sequence) {
  const bool extension = !image.watch.empty();
  if (extension && image.watch.size() != image.entries.size()) return EINVAL;
  const uint8_t flags = static_cast<uint8_t>((extension ? kImageHasExtension : 0) |
                                             (sealed ? kImageSealed : 0));
  if (extension && (image.watch.words() & kWatchDirs)) {
    // No directory at all: a table never set to the words will do.
    if ((!image.dirs.empty() || !image.dirs_watch.empty()) &&
        (image.dirs_watch.words() != image.watch.words() ||
         image.dirs_watch.size() != image.dirs.size()))
      return EINVAL;
    const std::string dirs = encode_directories(image);
    return encode_pieces(image.entries, &image.watch, flags, sequence, sink, dirs);
  }
  return encode_pieces(image.entries, extension ? &image.watch : nullptr, flags, sequence, sink);
}

std::string encode_image(const std::vector<FileEntry>& entries) {
  size_t total = kImageHeaderSize + kStoredEntrySize * entries.size();
  for (const FileEntry& e : entries) total += 1 + std::min(e.name.size(), kMaxNameLength);
  std::string bytes;
  bytes.reserve(total);
  encode_image(entries, [&bytes](std::string_view piece) {
    bytes.append(piece);
    return 0;
  });
  return bytes;
}

std::string encode_image(const Image& image, bool sealed, uint64_t sequence) {
  std::string bytes;
  if (encode_image(
          image, sealed,
          [&bytes](std::string_view piece) {
            bytes.append(piece);
            return 0;
          },
          sequence) != 0)
    bytes.clear();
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

uint64_t min_image_size(int64_t last_index) {
  const int64_t n = last_index < -1 ? 0 : last_index + 1;
  return kImageHeaderSize + static_cast<uint64_t>(n) * (kStoredEntrySize + 1);
}

ImageDecoder::ImageDecoder(Image& image) : image_(image) {}

DecodeResult ImageDecoder::fail(DecodeResult result) {
  result_ = result;
  image_.entries.clear();
  image_.names.clear();
  image_.watch.reset(0);
  image_.dirs.clear();
  image_.dirs_watch.reset(0);
  dirs_bytes_ = {};
  carry_.clear();
  pool_ = {};
  stored_ = {};
  return result;
}

DecodeResult ImageDecoder::begin(std::string_view header, uint64_t size_at_least) {
  image_.entries.clear();
  image_.names.clear();
  image_.watch.reset(0);
  image_.dirs.clear();
  image_.dirs_watch.reset(0);
  dirs_bytes_ = {};
  dirs_size_ = 0;
  carry_.clear();
  pool_ = {};
  name_length_ = -1;
  records_done_ = names_done_ = names_size_ = watched_done_ = 0;
  size_at_least_ = size_at_least;
  part_ = Part::kNone;
  words_ = 0;
  records_size_ = pool_size_ = extension_end_ = 0;
  crc_ = 0;
  handing_ = began_ = false;
  stored_kept_ = streaming_ = false;
  stored_ = {};
  last_name_.clear();
  result_ = DecodeResult::kOk;
  if (header.size() < kImageHeaderSize) return fail(DecodeResult::kDamaged);
  const int32_t last_index = image_last_index(header);
  if (last_index < -1) return fail(DecodeResult::kDamaged);
  // Each record is followed later by at least its name's length byte.
  if (min_image_size(last_index) > size_at_least) return fail(DecodeResult::kDamaged);
  count_ = static_cast<uint64_t>(static_cast<int64_t>(last_index) + 1);
  if (static_cast<uint8_t>(header[kImageFlagsOffset]) & kImageHasExtension)
    part_ = Part::kHeader;
  // For a sink that may take the entries one at a time, the stored entries wait as they
  // are in the file, at about half the size of the image's.
  stored_kept_ = sink_ != nullptr && part_ == Part::kNone;
  try {
    if (stored_kept_) {
      stored_.reserve(static_cast<size_t>(count_) * kStoredEntrySize);
      last_name_.reserve(kMaxNameLength);
    } else
      image_.entries.reserve(static_cast<size_t>(count_));
  } catch (const std::bad_alloc&) {
    return fail(DecodeResult::kNoMemory);
  }
  return result_;
}

DecodeResult ImageDecoder::names_begin() {
  streaming_ = sink_->take_entries(count_);
  if (streaming_) return result_;
  stored_kept_ = false;
  const auto* p = reinterpret_cast<const unsigned char*>(stored_.data());
  try {
    image_.entries.reserve(static_cast<size_t>(count_));
  } catch (const std::bad_alloc&) {
    return fail(DecodeResult::kNoMemory);
  }
  for (uint64_t i = 0; i < count_; ++i) image_.entries.push_back(load_entry(p + i * kStoredEntrySize));
  stored_ = {};
  return result_;
}

DecodeResult ImageDecoder::take_name(std::string_view name) {
  if (stored_kept_ && !streaming_ && names_done_ == 0 && names_begin() != DecodeResult::kOk)
    return result_;
  if (streaming_) {
    // The names come in compare() order, which change detection's merge relies on (equal
    // names may follow each other).
    if (names_done_ > 0 && std::string_view(last_name_).compare(name) > 0)
      return fail(DecodeResult::kDamaged);
    FileEntry entry = load_entry(reinterpret_cast<const unsigned char*>(stored_.data()) +
                                 names_done_ * kStoredEntrySize);
    entry.name = name;
    sink_->entry(entry);
    last_name_.assign(name);
    ++names_done_;
    names_size_ += 1 + name.size();
    name_length_ = -1;
    return DecodeResult::kOk;
  }
  FileEntry& entry = image_.entries[static_cast<size_t>(names_done_)];
  if (!image_.names.add(name, entry.name)) return fail(DecodeResult::kNoMemory);
  // The names come in compare() order, which change detection's merge relies on (equal
  // names may follow each other).
  if (names_done_ > 0 && compare(image_.entries[static_cast<size_t>(names_done_ - 1)], entry) > 0)
    return fail(DecodeResult::kDamaged);
  ++names_done_;
  names_size_ += 1 + name.size();
  name_length_ = -1;
  return DecodeResult::kOk;
}

DecodeResult ImageDecoder::check_extension_header() {
  const auto* p = reinterpret_cast<const unsigned char*>(carry_.data());
  crc_ = crc32_update(0, p, kExtensionHeaderSize);
  words_ = get_le32(p + 8);
  const uint64_t record_size = get_le32(p + 12);
  const uint64_t count = get_le32(p + 16);
  pool_size_ = get_le32(p + 20);
  const uint64_t length = get_le64(p + 24);
  // The words a run can choose: any of WATCH's, and one hash at most.
  const bool words_known = words_ != 0 && (words_ & ~kWatchKnownWords) == 0 &&
                           (words_ & kWatchHashes) != kWatchHashes &&
                           (!(words_ & kWatchXattrNames) || (words_ & kWatchXattrs));
  if (std::string_view(reinterpret_cast<const char*>(p), kExtensionMagic.size()) !=
          kExtensionMagic ||
      p[7] != kExtensionVersion || !words_known || record_size != watch_record_size(words_) ||
      count != count_)
    return fail(DecodeResult::kDamaged);
  carry_.clear();
  records_size_ = count * record_size;  // below 2^31 * 2^8: no overflow
  const uint64_t base = kExtensionHeaderSize + records_size_ + pool_size_ + 4;
  // With dirs, the directories' part comes before the CRC: its two counts at least.
  if (words_ & kWatchDirs) {
    if (length < base + 8 || length - base > (uint64_t{1} << 40)) return fail(DecodeResult::kDamaged);
    dirs_size_ = length - base;
  } else if (length != base) {
    return fail(DecodeResult::kDamaged);
  }
  extension_end_ = kImageHeaderSize + count_ * kStoredEntrySize + names_size_ + length;
  image_.watch.reset(words_);
  part_ = Part::kPool;
  return result_;
}

DecodeResult ImageDecoder::pool_done() {
  image_.watch.assign_pool(std::move(pool_));
  pool_ = {};
  part_ = Part::kRecords;
  began_ = sink_ != nullptr;
  handing_ = began_ && sink_->begin(image_);
  return result_;
}

DecodeResult ImageDecoder::take_record(const unsigned char* record) {
  if (!image_.watch.sound(record)) return fail(DecodeResult::kDamaged);
  if (handing_) {
    sink_->record(record);
  } else {
    try {
      image_.watch.append_stored(record);
    } catch (const std::bad_alloc&) {
      return fail(DecodeResult::kNoMemory);
    }
  }
  ++watched_done_;
  return result_;
}

DecodeResult ImageDecoder::take_directories() {
  const std::string bytes = std::move(dirs_bytes_);
  dirs_bytes_ = {};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t count = get_le32(p);
  const uint64_t pool_size = get_le32(p + 4);
  size_t at = 8;
  if (bytes.size() - at < pool_size) return fail(DecodeResult::kDamaged);
  try {
    WatchTable& table = image_.dirs_watch;
    table.reset(words_);
    table.assign_pool(bytes.substr(at, static_cast<size_t>(pool_size)));
    at += static_cast<size_t>(pool_size);
    const size_t record_size = table.record_size();
    // Each at least a stored entry, a name of one byte and a record.
    if (count > (bytes.size() - at) / (kStoredEntrySize + 2 + record_size))
      return fail(DecodeResult::kDamaged);
    image_.dirs.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
      if (bytes.size() - at < kStoredEntrySize + 1) return fail(DecodeResult::kDamaged);
      FileEntry dir = load_entry(p + at);
      at += kStoredEntrySize;
      const size_t length = p[at++];
      if (length == 0 || bytes.size() - at < length + record_size)
        return fail(DecodeResult::kDamaged);
      const std::string_view name(bytes.data() + at, length);
      at += length;
      // Directories only, in compare order, each once; records sound.
      if (name.back() != '/' || !table.sound(p + at)) return fail(DecodeResult::kDamaged);
      if (!image_.names.add(name, dir.name)) return fail(DecodeResult::kNoMemory);
      if (!image_.dirs.empty() && compare(image_.dirs.back(), dir) >= 0)
        return fail(DecodeResult::kDamaged);
      table.append_stored(p + at);
      at += record_size;
      image_.dirs.push_back(dir);
    }
  } catch (const std::bad_alloc&) {
    return fail(DecodeResult::kNoMemory);
  }
  if (at != bytes.size()) return fail(DecodeResult::kDamaged);
  part_ = Part::kCrc;
  return result_;
}

DecodeResult ImageDecoder::check_extension_crc() {
  const uint32_t stored = get_le32(reinterpret_cast<const unsigned char*>(carry_.data()));
  carry_.clear();
  if (stored != crc_) return fail(DecodeResult::kDamaged);
  part_ = Part::kDone;
  return result_;
}

DecodeResult ImageDecoder::take_extension(std::string_view bytes) {
  size_t at = 0;
  // An extension of no pool or no records is whole without a byte of it.
  auto skip_empty_parts = [this] {
    if (result_ == DecodeResult::kOk && part_ == Part::kPool && pool_size_ == 0) pool_done();
    if (result_ == DecodeResult::kOk && part_ == Part::kRecords && watched_done_ == count_)
      part_ = after_records();
  };
  skip_empty_parts();
  while (result_ == DecodeResult::kOk && at < bytes.size()) {
    const std::string_view rest = bytes.substr(at);
    switch (part_) {
      case Part::kNone:  // bytes after the last name
      case Part::kDone:  // bytes after the extension
        return fail(DecodeResult::kDamaged);
      case Part::kHeader:
      case Part::kCrc: {
        const size_t want = part_ == Part::kHeader ? kExtensionHeaderSize : 4;
        const size_t take = std::min(want - carry_.size(), rest.size());
        carry_.append(rest.substr(0, take));
        at += take;
        if (carry_.size() == want) {
          if (part_ == Part::kHeader)
            check_extension_header();
          else
            check_extension_crc();
        }
        break;
      }
      case Part::kPool: {
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(pool_size_ - pool_.size(), rest.size()));
        try {
          // Allocated whole once the file is known to hold it; until then it grows with
          // the bytes that came.
          if (extension_end_ <= size_at_least_ && pool_.capacity() < pool_size_)
            pool_.reserve(static_cast<size_t>(pool_size_));
          pool_.append(rest.substr(0, take));
        } catch (const std::bad_alloc&) {
          return fail(DecodeResult::kNoMemory);
        }
        if (take != 0) crc_ = crc32_update(crc_, rest.data(), take);
        at += take;
        if (pool_.size() == pool_size_) pool_done();
        break;
      }
      case Part::kRecords: {
        const size_t size = image_.watch.record_size();
        const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
        size_t used = 0;
        // Kept, the records are allocated whole once the file is known to hold them;
        // until then they grow with the bytes that came.
        if (!handing_ && extension_end_ <= size_at_least_) {
          try {
            image_.watch.reserve(static_cast<size_t>(count_));
          } catch (const std::bad_alloc&) {
            return fail(DecodeResult::kNoMemory);
          }
        }
        // A record begun in the piece before.
        if (!carry_.empty()) {
          const size_t take = std::min(size - carry_.size(), rest.size());
          carry_.append(rest.substr(0, take));
          used = take;
          if (carry_.size() == size) {
            take_record(reinterpret_cast<const unsigned char*>(carry_.data()));
            carry_.clear();
          }
        }
        // The whole records of the piece, then the start of one cut by its end.
        while (result_ == DecodeResult::kOk && watched_done_ < count_ &&
               rest.size() - used >= size) {
          take_record(p + used);
          used += size;
        }
        if (result_ == DecodeResult::kOk && watched_done_ < count_ && used < rest.size()) {
          carry_.assign(rest.substr(used));
          used = rest.size();
        }
        if (used != 0) crc_ = crc32_update(crc_, rest.data(), used);
        at += used;
        if (result_ == DecodeResult::kOk && watched_done_ == count_) part_ = after_records();
        break;
      }
      case Part::kDirs: {
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(dirs_size_ - dirs_bytes_.size(), rest.size()));
        try {
          // Grows with the bytes that came: no more is held than the file had.
          dirs_bytes_.append(rest.substr(0, take));
        } catch (const std::bad_alloc&) {
          return fail(DecodeResult::kNoMemory);
        }
        crc_ = crc32_update(crc_, rest.data(), take);
        at += take;
        if (dirs_bytes_.size() == dirs_size_) take_directories();
        break;
      }
    }
    skip_empty_parts();
  }
  return result_;
}

DecodeResult ImageDecoder::feed(std::string_view bytes) {
  if (result_ != DecodeResult::kOk) return result_;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t at = 0;
  // The records, the first perhaps begun in the piece before; kept for a sink, as they
  // come.
  if (stored_kept_ && records_done_ < count_) {
    const auto take = static_cast<size_t>(
        std::min<uint64_t>(count_ * kStoredEntrySize - stored_.size(), bytes.size()));
    stored_.append(bytes.substr(0, take));
    at = take;
    records_done_ = stored_.size() / kStoredEntrySize;
  }
  while (records_done_ < count_ && at < bytes.size()) {
    if (carry_.empty() && bytes.size() - at >= kStoredEntrySize) {
      image_.entries.push_back(load_entry(p + at));
      at += kStoredEntrySize;
    } else {
      const size_t take = std::min(kStoredEntrySize - carry_.size(), bytes.size() - at);
      carry_.append(bytes.substr(at, take));
      at += take;
      if (carry_.size() < kStoredEntrySize) break;
      image_.entries.push_back(load_entry(reinterpret_cast<const unsigned char*>(carry_.data())));
      carry_.clear();
    }
    ++records_done_;
  }
  // Every record has its whole name, and the names end exactly where the file or the
  // extension begins.
  while (at < bytes.size() && names_done_ < count_) {
    if (name_length_ < 0) {
      name_length_ = p[at++];
      continue;
    }
    const size_t length = static_cast<size_t>(name_length_);
    if (carry_.empty() && bytes.size() - at >= length) {
      if (take_name(bytes.substr(at, length)) != DecodeResult::kOk) return result_;
      at += length;
    } else {
      const size_t take = std::min(length - carry_.size(), bytes.size() - at);
      carry_.append(bytes.substr(at, take));
      at += take;
      if (carry_.size() < length) break;
      if (take_name(carry_) != DecodeResult::kOk) return result_;
      carry_.clear();
    }
  }
  // A name of no bytes is whole once its length byte is read.
  if (result_ == DecodeResult::kOk && name_length_ == 0 && names_done_ < count_)
    take_name(std::string_view());
  if (result_ == DecodeResult::kOk && names_done_ == count_ && records_done_ == count_)
    take_extension(bytes.substr(at));
  return result_;
}

DecodeResult ImageDecoder::finish() {
  if (result_ != DecodeResult::kOk) return result_;
  if (records_done_ != count_ || names_done_ != count_) return fail(DecodeResult::kDamaged);
  // An extension of no records and no pool is still a header and a CRC.
  if (part_ != Part::kNone && part_ != Part::kDone) return fail(DecodeResult::kDamaged);
  if (sink_ != nullptr) {
    // An image without extension has no records: the sink hears of it only now.
    if (!began_) {
      began_ = true;
      sink_->begin(image_);
    }
    sink_->end();
  }
  return result_;
}

DecodeResult decode_image(std::string_view bytes, Image& image) {
  ImageDecoder decoder(image);
  if (decoder.begin(bytes, bytes.size()) != DecodeResult::kOk) return decoder.finish();
  decoder.feed(bytes.substr(kImageHeaderSize));
  return decoder.finish();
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

// --- Reading the change data file ------------------------------------------------------------

namespace {

struct Fields {
  int32_t dupes, added, deleted, changed;
};

Fields fields_of(std::string_view header) {
  const auto* p = reinterpret_cast<const unsigned char*>(header.data()) + kChangeDataFieldsOffset;
  return {static_cast<int32_t>(get_le32(p)), static_cast<int32_t>(get_le32(p + 4)),
          static_cast<int32_t>(get_le32(p + 8)), static_cast<int32_t>(get_le32(p + 12))};
}

// The state of the added or deleted list, once it is known whether the changes were
// looked for at all.
ListState change_list_state(int32_t field, bool built) {
  if (!built) return ListState::kNotBuilt;
  if (field == -1) return ListState::kEmpty;
  return field == 0 ? ListState::kOneUnnamed : ListState::kNamed;
}

}  // namespace

std::string_view describe(ChangeDataFault fault) {
  switch (fault) {
    case ChangeDataFault::kNone:
      return "sound";
    case ChangeDataFault::kForeign:
      return "not a change data file";
    case ChangeDataFault::kOtherVersion:
      return "a change data file of another version";
    case ChangeDataFault::kShortHeader:
      return "damaged change data file: shorter than its header";
    case ChangeDataFault::kBadField:
      return "damaged change data file: a list field out of range";
    case ChangeDataFault::kMixedFields:
      return "damaged change data file: the added, deleted and changed fields disagree";
    case ChangeDataFault::kNamesCutShort:
      return "damaged change data file: the names end before the header says";
    case ChangeDataFault::kTrailingBytes:
      return "damaged change data file: bytes after the last name";
    case ChangeDataFault::kUnpairedChange:
      return "damaged change data file: a changed file's two names differ";
    case ChangeDataFault::kNoMemory:
      return "not enough memory";
  }
  return "";
}

ChangeDataDecoder::ChangeDataDecoder(ChangeData& data) : data_(data) {}

ChangeDataFault ChangeDataDecoder::fail(ChangeDataFault fault) {
  fault_ = fault;
  data_ = ChangeData();
  carry_.clear();
  return fault;
}

ChangeDataFault ChangeDataDecoder::begin(std::string_view header, uint64_t size_at_least) {
  data_ = ChangeData();
  carry_.clear();
  name_length_ = -1;
  list_ = 0;
  unpaired_ = false;
  fault_ = ChangeDataFault::kNone;
  if (header.size() < kMagicSize || header.substr(0, kMagicSize) != kChangeDataMagic)
    return fail(ChangeDataFault::kForeign);
  if (header.size() < kReservedOffset) return fail(ChangeDataFault::kShortHeader);
  if (header.substr(kVersionOffset, kVersionSize) != version_field())
    return fail(ChangeDataFault::kOtherVersion);
  if (header.size() < kChangeDataHeaderSize) return fail(ChangeDataFault::kShortHeader);

  const Fields f = fields_of(header);
  if (f.dupes < -1 || f.added < -1 || f.deleted < -1 || f.changed < -1)
    return fail(ChangeDataFault::kBadField);
  // Two records per changed file: -1, 0 (not built) or odd.
  if (f.changed > 0 && f.changed % 2 == 0) return fail(ChangeDataFault::kBadField);
  const bool changes_built = f.changed != 0;
  if (!changes_built && (f.added != 0 || f.deleted != 0))
    return fail(ChangeDataFault::kMixedFields);

  data_.added.state = change_list_state(f.added, changes_built);
  data_.deleted.state = change_list_state(f.deleted, changes_built);
  data_.changed.state = !changes_built    ? ListState::kNotBuilt
                        : f.changed == -1 ? ListState::kEmpty
                                          : ListState::kNamed;
  data_.duplicates.state = f.dupes == 0    ? ListState::kNotBuilt
                           : f.dupes == -1 ? ListState::kEmpty
                                           : ListState::kNamed;

  // A list holds field + 1 names when its field is greater than 0, and none otherwise.
  const int32_t fields[4] = {f.added, f.deleted, f.changed, f.dupes};
  ChangeDataList* lists[4] = {&data_.added, &data_.deleted, &data_.changed, &data_.duplicates};
  uint64_t total = 0;
  for (size_t k = 0; k < 4; ++k) {
    lists_[k] = lists[k];
    counts_[k] = fields[k] > 0 ? static_cast<uint64_t>(fields[k]) + 1 : 0;
    total += counts_[k];
  }
  // Every name takes at least its length byte: refuse a count the file cannot hold
  // before anything is allocated for it.
  if (total > size_at_least - std::min<uint64_t>(size_at_least, kChangeDataHeaderSize))
    return fail(ChangeDataFault::kNamesCutShort);
  try {
    for (size_t k = 0; k < 4; ++k) lists_[k]->names.reserve(static_cast<size_t>(counts_[k]));
  } catch (const std::bad_alloc&) {
    return fail(ChangeDataFault::kNoMemory);
  }
  return fault_;
}

ChangeDataFault ChangeDataDecoder::take_name(std::string_view name) {
  ChangeDataList& list = *lists_[list_];
  std::string_view stored;
  if (!data_.store.add(name, stored)) return fail(ChangeDataFault::kNoMemory);
  try {
    list.names.push_back(stored);
  } catch (const std::bad_alloc&) {
    return fail(ChangeDataFault::kNoMemory);
  }
  // The changed list holds each path twice in a row; a pair that differs is reported
  // once the file is known to hold exactly its names.
  if (&list == &data_.changed && list.names.size() % 2 == 0 &&
      list.names[list.names.size() - 2] != stored)
    unpaired_ = true;
  name_length_ = -1;
  return fault_;
}

ChangeDataFault ChangeDataDecoder::feed(std::string_view bytes) {
  size_t at = 0;
  while (fault_ == ChangeDataFault::kNone) {
    while (list_ < 4 && lists_[list_]->names.size() == counts_[list_]) ++list_;
    if (at == bytes.size()) break;
    if (list_ == 4) return fail(ChangeDataFault::kTrailingBytes);
    if (name_length_ < 0) name_length_ = static_cast<unsigned char>(bytes[at++]);
    const auto length = static_cast<size_t>(name_length_);
    if (carry_.empty() && bytes.size() - at >= length) {
      take_name(bytes.substr(at, length));
      at += length;
    } else {
      const size_t take = std::min(length - carry_.size(), bytes.size() - at);
      carry_.append(bytes.substr(at, take));
      at += take;
      if (carry_.size() < length) break;
      take_name(carry_);
      carry_.clear();
    }
  }
  return fault_;
}

ChangeDataFault ChangeDataDecoder::finish() {
  if (fault_ != ChangeDataFault::kNone) return fault_;
  for (size_t k = 0; k < 4; ++k)
    if (lists_[k]->names.size() != counts_[k]) return fail(ChangeDataFault::kNamesCutShort);
  if (unpaired_) return fail(ChangeDataFault::kUnpairedChange);
  return fault_;
}

ChangeDataFault decode_diffdata(std::string_view bytes, ChangeData& data) {
  ChangeDataDecoder decoder(data);
  if (decoder.begin(bytes, bytes.size()) != ChangeDataFault::kNone) return decoder.finish();
  decoder.feed(bytes.substr(kChangeDataHeaderSize));
  return decoder.finish();
}

uint64_t max_diffdata_size(std::string_view header) {
  const Fields f = fields_of(header);
  uint64_t size = kChangeDataHeaderSize;
  for (int32_t field : {f.added, f.deleted, f.changed, f.dupes})
    if (field > 0) size += (static_cast<uint64_t>(field) + 1) * (1 + kMaxNameLength);
  return size;
}

// --- Stored fields, for reading ------------------------------------------------------------

std::string hex_digits(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

std::string unreadable_xattrs(uint32_t error) {
  return std::string("unreadable (") + std::strerror(static_cast<int>(error)) + ")";
}

std::string attribute_letters(uint8_t attrib) {
  static constexpr char kLetters[] = "rhsvdax";
  std::string letters;
  for (int bit = 0; bit < 7; ++bit)
    if (attrib & (1u << bit)) letters += kLetters[bit];
  return letters;
}

std::string crc_hex(const FileEntry& entry) {
  if (!(entry.attrib & ATTRIB_HAS_CRC)) return {};
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 0; i < 8; ++i)
    text[static_cast<size_t>(i)] = kHexDigits[(entry.crc >> (28 - 4 * i)) & 0xF];
  return text;
}

}  // namespace zantor

#include "core/watch.h"

#include <cstring>
#include <limits>
#include <utility>

#include "core/permute.h"

namespace zantor {

namespace {

constexpr std::string_view kWordNames[kWatchPartCount] = {
    "owner", "mode",   "inode",  "ctime", "mtime", "size",
    "target", "xattrs", "sha256", "sha512", "flags", "", "dirs"};

// Bytes of each word's part of a record, in bit order (the hashes' are hash_size()).
constexpr size_t kPartSize[kWatchPartCount] = {8, 4, 20, 12, 12, 8, 4, 36, 32, 64, 16, 4, 0};

constexpr uint32_t kNoOffset = std::numeric_limits<uint32_t>::max();

void put32(unsigned char*& p, uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char*& p, uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t get32(const unsigned char*& p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(*p++) << (8 * i);
  return v;
}
uint64_t get64(const unsigned char*& p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(*p++) << (8 * i);
  return v;
}

// The `have` bits a record may carry under these words.
uint8_t allowed_have(unsigned words) {
  uint8_t have = 0;
  if (words & kWatchStatWords) have |= kHaveStat;
  if (words & kWatchTarget) have |= kHaveTarget;
  if (words & kWatchXattrs) have |= kHaveXattrs | kHaveLabel | kHaveXattrError;
  if (words & kWatchHashes) have |= kHaveHash;
  if (words & kWatchFlags) have |= kHaveFlags;
  if (words & kWatchXattrNames) have |= kHaveXattrNames;
  return have;
}

}  // namespace

std::string_view watch_word_name(unsigned bit) {
  for (unsigned i = 0; i < kWatchPartCount; ++i)
    if (bit == (1u << i)) return kWordNames[i];
  return {};
}

unsigned watch_word_bit(std::string_view word) {
  if (word.empty()) return 0;
  for (unsigned i = 0; i < kWatchPartCount; ++i)
    if (word == kWordNames[i]) return 1u << i;
  return 0;
}

size_t hash_size(unsigned words) {
  if (words & kWatchSha512) return 64;
  if (words & kWatchSha256) return 32;
  return 0;
}

size_t watch_record_size(unsigned words) {
  words &= kWatchKnownWords;
  if (words == 0) return 0;
  size_t size = 1;
  for (unsigned i = 0; i < kWatchPartCount; ++i)
    if (words & (1u << i)) size += kPartSize[i];
  return size;
}

void WatchTable::reset(unsigned words) {
  words_ = words & kWatchKnownWords;
  record_size_ = watch_record_size(words_);
  records_.clear();
  pool_.clear();
}

bool WatchTable::add_to_pool(std::string_view value, uint32_t& offset) {
  if (value.size() > kMaxPoolValue) return false;
  if (pool_.size() + 2 + value.size() >= kNoOffset) return false;
  offset = static_cast<uint32_t>(pool_.size());
  const char length[2] = {static_cast<char>(value.size() & 0xff),
                          static_cast<char>(value.size() >> 8)};
  pool_.append(length, 2);
  pool_.append(value);
  return true;
}

bool WatchTable::pool_value(uint32_t offset, std::string_view& value) const {
  if (offset > pool_.size() || pool_.size() - offset < 2) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(pool_.data()) + offset;
  const size_t length = static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8);
  if (pool_.size() - offset - 2 < length) return false;
  value = std::string_view(pool_.data() + offset + 2, length);
  return true;
}

bool WatchTable::append(const Watched& v) {
  if (record_size_ == 0) return true;
  uint32_t target = kNoOffset;
  uint32_t label = kNoOffset;
  uint32_t names = kNoOffset;
  uint8_t have = v.have & allowed_have(words_);
  // Attributes that could not be read have no digest and no label, only the reason.
  if (!(have & kHaveXattrs)) have &= ~(kHaveXattrError | kHaveXattrNames);
  if (have & kHaveXattrError) have &= ~(kHaveLabel | kHaveXattrNames);
  const size_t pool_before = pool_.size();
  if ((have & kHaveTarget) && !add_to_pool(v.target, target)) return false;
  if ((have & kHaveLabel) && !add_to_pool(v.label, label)) {
    pool_.resize(pool_before);
    return false;
  }
  if ((have & kHaveXattrNames) && !add_to_pool(v.xattr_names, names)) {
    pool_.resize(pool_before);
    return false;
  }
  const size_t at = records_.size();
  records_.resize(at + record_size_);
  unsigned char* p = records_.data() + at;
  *p++ = have;
  if (words_ & kWatchOwner) {
    put32(p, v.uid);
    put32(p, v.gid);
  }
  if (words_ & kWatchMode) put32(p, v.mode);
  if (words_ & kWatchInode) {
    put64(p, v.device);
    put64(p, v.inode);
    put32(p, v.links);
  }
  if (words_ & kWatchCtime) {
    put64(p, static_cast<uint64_t>(v.ctime_sec));
    put32(p, v.ctime_nsec);
  }
  if (words_ & kWatchMtime) {
    put64(p, static_cast<uint64_t>(v.mtime_sec));
    put32(p, v.mtime_nsec);
  }
  if (words_ & kWatchSize) put64(p, v.size);
  if (words_ & kWatchTarget) put32(p, target);
  if (words_ & kWatchXattrs) {
    if (have & kHaveXattrError) {
      unsigned char* digest = p;
      std::memset(digest, 0, kXattrDigestSize);
      put32(digest, v.xattr_error);
    } else {
      std::memcpy(p, v.xattr_digest.data(), kXattrDigestSize);
    }
    p += kXattrDigestSize;
    put32(p, label);
  }
  if (const size_t n = hash_size(words_); n != 0) {
    std::memcpy(p, v.hash.data(), n);
    p += n;
  }
  if (words_ & kWatchFlags) {
    const bool flags = have & kHaveFlags;
    put64(p, flags ? v.flags & v.flags_mask : 0);
    put64(p, flags ? v.flags_mask : 0);
  }
  if (words_ & kWatchXattrNames) put32(p, names);
  return true;
}

Watched WatchTable::decode(const unsigned char* record) const {
  Watched v;
  if (record_size_ == 0) return v;
  const unsigned char* p = record;
  v.have = *p++;
  if (words_ & kWatchOwner) {
    v.uid = get32(p);
    v.gid = get32(p);
  }
  if (words_ & kWatchMode) v.mode = get32(p);
  if (words_ & kWatchInode) {
    v.device = get64(p);
    v.inode = get64(p);
    v.links = get32(p);
  }
  if (words_ & kWatchCtime) {
    v.ctime_sec = static_cast<int64_t>(get64(p));
    v.ctime_nsec = get32(p);
  }
  if (words_ & kWatchMtime) {
    v.mtime_sec = static_cast<int64_t>(get64(p));
    v.mtime_nsec = get32(p);
  }
  if (words_ & kWatchSize) v.size = get64(p);
  if (words_ & kWatchTarget) {
    const uint32_t offset = get32(p);
    if ((v.have & kHaveTarget) && !pool_value(offset, v.target)) v.have &= ~kHaveTarget;
  }
  if (words_ & kWatchXattrs) {
    if (v.have & kHaveXattrError) {
      const unsigned char* reason = p;
      v.xattr_error = get32(reason);
    } else {
      std::memcpy(v.xattr_digest.data(), p, kXattrDigestSize);
    }
    p += kXattrDigestSize;
    const uint32_t offset = get32(p);
    if ((v.have & kHaveLabel) && !pool_value(offset, v.label)) v.have &= ~kHaveLabel;
  }
  if (const size_t n = hash_size(words_); n != 0) {
    std::memcpy(v.hash.data(), p, n);
    p += n;
  }
  if (words_ & kWatchFlags) {
    v.flags = get64(p);
    v.flags_mask = get64(p);
  }
  if (words_ & kWatchXattrNames) {
    const uint32_t offset = get32(p);
    if ((v.have & kHaveXattrNames) && !pool_value(offset, v.xattr_names))
      v.have &= ~kHaveXattrNames;
  }
  return v;
}

void WatchTable::set_hash(size_t i, const unsigned char* hash) {
  const size_t n = hash_size(words_);
  if (n == 0) return;
  unsigned char* record = records_.data() + i * record_size_;
  record[0] |= kHaveHash;
  std::memcpy(record + part_offset((words_ & kWatchSha512) ? kWatchSha512 : kWatchSha256), hash,
              n);
}

bool WatchTable::append_from(const WatchTable& other, size_t first, size_t last) {
  if (record_size_ == 0 || first >= last) return true;
  const unsigned char* from = other.records_.data() + first * record_size_;
  const size_t at = records_.size();
  records_.insert(records_.end(), from, from + (last - first) * record_size_);
  if (other.pool_.empty()) return true;
  // Records with values in the other table's pool get them again in this one's.
  const size_t pool_before = pool_.size();
  for (size_t i = 0; i < last - first; ++i) {
    unsigned char* record = records_.data() + at + i * record_size_;
    if (!(record[0] & (kHaveTarget | kHaveLabel | kHaveXattrNames))) continue;
    const Watched v = other.decode(from + i * record_size_);
    // The value `value`, when the record has it (`bit`), into this pool, and its offset
    // at `part_at` of the record.
    auto move_value = [&](uint8_t bit, std::string_view value, size_t part_at) {
      if (!(v.have & bit)) return true;
      uint32_t offset = 0;
      if (!add_to_pool(value, offset)) return false;
      unsigned char* p = record + part_at;
      put32(p, offset);
      return true;
    };
    if (!move_value(kHaveTarget, v.target, target_offset()) ||
        !move_value(kHaveLabel, v.label, label_offset()) ||
        !move_value(kHaveXattrNames, v.xattr_names, names_offset())) {
      records_.resize(at);
      pool_.resize(pool_before);
      return false;
    }
  }
  return true;
}

size_t WatchTable::part_offset(unsigned bit) const {
  size_t at = 1;
  for (unsigned i = 0; i < kWatchPartCount && (1u << i) != bit; ++i)
    if (words_ & (1u << i)) at += kPartSize[i];
  return at;
}

void WatchTable::permute(const std::vector<uint32_t>& places) {
  if (record_size_ == 0) return;
  std::vector<unsigned char> room(2 * record_size_);
  unsigned char* carried = room.data();
  unsigned char* spare = room.data() + record_size_;
  auto record = [this](size_t i) { return records_.data() + i * record_size_; };
  move_to_places(
      places, [&](size_t i) { std::memcpy(carried, record(i), record_size_); },
      [&](size_t k) {
        std::memcpy(spare, record(k), record_size_);
        std::memcpy(record(k), carried, record_size_);
        std::swap(carried, spare);
      },
      [&](size_t i) {
        __builtin_prefetch(record(i));
        __builtin_prefetch(record(i) + record_size_ - 1);
      });
}

bool WatchTable::sound(const unsigned char* record) const {
  const uint8_t have = record[0];
  if (have & ~allowed_have(words_)) return false;
  if ((have & kHaveLabel) && !(have & kHaveXattrs)) return false;
  if ((have & kHaveXattrNames) && !(have & kHaveXattrs)) return false;
  if (have & kHaveXattrError) {
    // The reason alone: an errno value, then zeros, and no label nor names.
    if (!(have & kHaveXattrs) || (have & (kHaveLabel | kHaveXattrNames))) return false;
    const unsigned char* reason = record + part_offset(kWatchXattrs);
    const unsigned char* after = reason + 4;
    if (get32(reason) == 0) return false;
    for (size_t i = 4; i < kXattrDigestSize; ++i)
      if (*after++ != 0) return false;
  }
  constexpr uint8_t kPooled = kHaveTarget | kHaveLabel | kHaveXattrNames;
  if (have & kPooled) {
    // decode() drops a value whose pool offset or length is out of the pool.
    const Watched v = decode(record);
    if ((v.have & kPooled) != (have & kPooled)) return false;
  }
  if (words_ & kWatchFlags) {
    // Attributes within their mask, and nothing without kHaveFlags.
    const unsigned char* p = record + part_offset(kWatchFlags);
    const uint64_t flags = get64(p);
    const uint64_t mask = get64(p);
    if ((flags & ~mask) != 0 || (!(have & kHaveFlags) && (flags | mask) != 0)) return false;
  }
  return true;
}

bool WatchTable::assign(std::vector<unsigned char> records, std::string pool) {
  records_ = std::move(records);
  pool_ = std::move(pool);
  bool sound_all = record_size_ != 0 ? records_.size() % record_size_ == 0 : records_.empty();
  for (size_t i = 0; sound_all && i < size(); ++i)
    sound_all = sound(records_.data() + i * record_size_);
  if (!sound_all) {
    records_.clear();
    pool_.clear();
  }
  return sound_all;
}

}  // namespace zantor

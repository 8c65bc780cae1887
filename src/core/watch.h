// Watched properties: what WATCH and HASH make a run record of every entry beyond the
// stored record (owner, mode, inode, times in nanoseconds, 64-bit size, a link's target,
// the extended attributes, a strong hash), and the table that holds them for one image.
//
// A table holds the words its image was made with, and one fixed-size record per entry,
// in the image's entry order, in exactly the bytes the image file stores them in (see
// formats.h), so that an image is loaded and written without converting them. Values of
// variable length (link targets, SELinux labels) are in the table's pool; a record holds
// their offset.
//
// Record layout, little-endian, no gaps, the parts of the words held in this order:
//   have     1   kHave* bits: which values this entry has (a link has a target, ...)
//   owner    8   uid u32, gid u32
//   mode     4   st_mode u32 (type and all twelve permission bits)
//   inode   20   device u64, inode u64, links u32
//   ctime   12   seconds i64, nanoseconds u32
//   mtime   12   seconds i64, nanoseconds u32
//   size     8   u64
//   target   4   pool offset u32 (with kHaveTarget)
//   xattrs  36   SHA-256 of the attributes (32), pool offset u32 of the SELinux label
//                (with kHaveLabel); both with kHaveXattrs. With kHaveXattrError the
//                attributes could not be read: in the digest's place the errno value
//                that said why (u32) and 28 zero bytes, and no label
//   sha256  32   or sha512 64 (with kHaveHash)
//   flags   16   statx attributes u64, attributes mask u64 (with kHaveFlags)
//   xattr names 4  pool offset u32 of the attributes by name (core/xattrs.h; with
//                kHaveXattrNames): not a word of WATCH, but recorded with xattrs by a run
//                (recorded_words()), so that an image written before it existed still
//                loads, and its records compare by the digest alone
// A pool value is a u16 length followed by that many bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zantor {

// The words of WATCH, and the two of HASH, as bits. The order of the bits is the order
// of their parts in a record and of their lines in a listing.
enum WatchWord : unsigned {
  kWatchOwner = 1u << 0,
  kWatchMode = 1u << 1,
  kWatchInode = 1u << 2,
  kWatchCtime = 1u << 3,
  kWatchMtime = 1u << 4,
  kWatchSize = 1u << 5,
  kWatchTarget = 1u << 6,
  kWatchXattrs = 1u << 7,
  kWatchSha256 = 1u << 8,
  kWatchSha512 = 1u << 9,
  kWatchFlags = 1u << 10,
  kWatchXattrNames = 1u << 11,  // no word: recorded with kWatchXattrs
  // Every walked directory is recorded too (Image::dirs); no part of a record.
  kWatchDirs = 1u << 12,
};
// The first ten words, which every image with an extension may hold; then flags, the
// attributes by name and dirs (kWatchKnownWords: every bit an image may hold; each but
// dirs has a part of a record).
inline constexpr unsigned kWatchWordCount = 10;
inline constexpr unsigned kWatchAllWords = (1u << kWatchWordCount) - 1;
inline constexpr unsigned kWatchPartCount = 13;
inline constexpr unsigned kWatchKnownWords = (1u << kWatchPartCount) - 1;
inline constexpr unsigned kWatchHashes = kWatchSha256 | kWatchSha512;
// The words a walk records from the stat it makes of every entry.
inline constexpr unsigned kWatchStatWords =
    kWatchOwner | kWatchMode | kWatchInode | kWatchCtime | kWatchMtime | kWatchSize;

// The bits a run records for the words of its configuration: with xattrs, the attributes
// by name too.
inline constexpr unsigned recorded_words(unsigned words) {
  return (words & kWatchXattrs) ? words | kWatchXattrNames : words;
}

// The word of a bit ("owner", ..., "sha512", "flags", "dirs"); `bit` is one of the bits above;
// empty for kWatchXattrNames, which is no word.
std::string_view watch_word_name(unsigned bit);
// The bit of a word, or 0 for a word that is none of them. Words are lower case.
unsigned watch_word_bit(std::string_view word);

// Bits of a record's `have`: which of its values the entry has. A value an entry lacks
// (no target for a file, no hash for a file the checksum pass did not read) is not
// compared.
enum WatchHave : uint8_t {
  kHaveStat = 1u << 0,    // owner, mode, inode, times and size were read
  kHaveTarget = 1u << 1,  // a symbolic link whose target was read
  kHaveXattrs = 1u << 2,  // the extended attributes were read (the digest is set)
  kHaveLabel = 1u << 3,   // ... and one of them is security.selinux
  kHaveHash = 1u << 4,    // the hash of the contents was taken
  // With kHaveXattrs: the attributes could not be read for a reason about the file (more
  // names than the system lists at once, values that changed while they were read), and
  // `xattr_error` says which. The value of the attributes is then "unreadable (REASON)":
  // it differs from any digest and from another reason. Images written before this bit
  // existed never have it.
  kHaveXattrError = 1u << 5,
  // With kHaveXattrs: `xattr_names` lists the attributes by name (kWatchXattrNames).
  kHaveXattrNames = 1u << 6,
  kHaveFlags = 1u << 7,  // `flags` and `flags_mask` were read (statx)
};

inline constexpr size_t kXattrDigestSize = 32;
inline constexpr size_t kMaxHashSize = 64;
// Longest value the pool takes (a target or a label).
inline constexpr size_t kMaxPoolValue = 65535;

// One entry's watched values, decoded. The views point into the pool of the table that
// gave them (or into the strings of whoever filled it for put()).
struct Watched {
  uint8_t have = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t links = 0;
  int64_t ctime_sec = 0;
  uint32_t ctime_nsec = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint64_t size = 0;
  std::string_view target;
  std::string_view label;
  std::array<unsigned char, kXattrDigestSize> xattr_digest{};  // zeros with kHaveXattrError
  uint32_t xattr_error = 0;                        // with kHaveXattrError: the errno value, never 0
  std::array<unsigned char, kMaxHashSize> hash{};  // hash_size(words) bytes used
  uint64_t flags = 0;       // statx's stx_attributes, within flags_mask
  uint64_t flags_mask = 0;  // stx_attributes_mask: the attributes the file system tells
  std::string_view xattr_names;  // with kHaveXattrNames: the list (core/xattrs.h)
};

// Bytes of the hash the words hold: 32, 64 or 0.
size_t hash_size(unsigned words);
// Bytes of one record for these words; 0 when `words` is 0.
size_t watch_record_size(unsigned words);

// The watched values of one image's entries, index for index with Image::entries.
class WatchTable {
 public:
  // Empties the table and sets the words its records hold; 0: nothing watched.
  void reset(unsigned words);
  unsigned words() const { return words_; }
  bool empty() const { return words_ == 0; }
  size_t record_size() const { return record_size_; }
  size_t size() const { return record_size_ == 0 ? 0 : records_.size() / record_size_; }

  // Appends a record; false when no room can be had for it (the pool is full at 4 GiB,
  // or a value is longer than kMaxPoolValue). Throws std::bad_alloc.
  bool append(const Watched& values);
  // The values of record `i`. Views point into this table's pool.
  Watched get(size_t i) const { return decode(records_.data() + i * record_size_); }
  // The values of a record of this table's words whose bytes are `record` (record_size()
  // of them), its pool values read from this table's pool.
  Watched decode(const unsigned char* record) const;
  // Sets the hash of record `i` (hash_size(words()) bytes) and its kHaveHash.
  void set_hash(size_t i, const unsigned char* hash);
  // Moves every record i to place places[i]; `places` is a permutation of 0..size()-1.
  // In place. Throws std::bad_alloc.
  void permute(const std::vector<uint32_t>& places);
  void reserve(size_t records) { records_.reserve(records * record_size_); }

  // The stored bytes, for the image file: the records, and the pool.
  const std::vector<unsigned char>& records() const { return records_; }
  const std::string& pool() const { return pool_; }
  // Takes records and pool as stored. False when they do not fit together: records that
  // are not whole, or one that is not sound(). The table is emptied (words kept) then.
  bool assign(std::vector<unsigned char> records, std::string pool);
  // Takes the pool as stored and empties the records, for records that come afterwards
  // (append_stored(), or decode() of records kept elsewhere).
  void assign_pool(std::string pool) {
    records_.clear();
    pool_ = std::move(pool);
  }
  // Whether the stored record `record` fits this table's words and pool: no `have` bit
  // of a value the words do not hold, a label only with the attributes, every pool
  // offset and length inside the pool.
  bool sound(const unsigned char* record) const;
  // Appends a stored record as it is (its pool offsets are into this table's pool).
  // Throws std::bad_alloc.
  void append_stored(const unsigned char* record) {
    records_.insert(records_.end(), record, record + record_size_);
  }
  // Appends records `first` to `last` (exclusive) of `other`, a table of the same words,
  // their pool values added to this table's pool; what append() of each would do, at the
  // cost of one copy when `other` has no pool values. False, with nothing appended, when
  // the pool has no room for them. Throws std::bad_alloc.
  bool append_from(const WatchTable& other, size_t first, size_t last);

 private:
  // Appends a pool value; its offset, or false.
  bool add_to_pool(std::string_view value, uint32_t& offset);
  // Where the part of `bit` (one of words_) begins in a record; the target's offset and
  // the label's (after the 32 bytes of the attributes' digest).
  size_t part_offset(unsigned bit) const;
  size_t target_offset() const { return part_offset(kWatchTarget); }
  size_t label_offset() const { return part_offset(kWatchXattrs) + kXattrDigestSize; }
  size_t names_offset() const { return part_offset(kWatchXattrNames); }
  bool pool_value(uint32_t offset, std::string_view& value) const;

  unsigned words_ = 0;
  size_t record_size_ = 0;
  std::vector<unsigned char> records_;
  std::string pool_;
};

}  // namespace zantor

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
//                     last_index int32 (4, -1 when empty), flags (1), 63 zero bytes;
//                     a sealed image holds its sequence number there (u64 at offset 19)
//   records, 17 bytes each (see store_entry()), last_index + 1 of them, in compare order
//   names, one per record in record order: a length byte, then the bytes of the name
//   [extension]  only in an image made with WATCH or HASH (header flag kImageHasExtension):
//     "ZNTWTCH" (7), version u8 (kExtensionVersion), words u32 (WatchWord bits),
//     record_size u32 (watch_record_size(words)), count u32 (last_index + 1),
//     pool_length u32, length u64 (the whole extension, from its magic to its CRC),
//     the pool (pool_length bytes), count records (watch.h), with the word dirs the
//     directories (a count u32, a pool length u32 and pool, then each directory as a
//     stored entry, a name ending in "/" and a record, in compare order), CRC-32 u32 of
//     every byte of the extension before it. The pool comes first, so that a reader that takes the
//     records one at a time (ImageSink) can read each one's values as it comes.
//   [seal]  only in an image made with SEAL (header flag kImageSealed): the file's last
//     32 bytes, an HMAC-SHA-256 of every byte before them under the SEAL key, the header's
//     sequence number included (kImageSequenceOffset: each run seals its image with the
//     number after the previous image's, so that an older image put back is told from
//     the newest; 0 in an image sealed before the number was written)
//   The header's flags byte (kImageFlagsOffset, the first spare byte) is 0 in an image
//   made without those lines, so such an image is byte for byte what it always was.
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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entry.h"
#include "core/watch.h"
#include "core/version.h"

namespace zantor {

struct ChangeLists;

// Both files carry the program's version, kVersion, in their header: its characters and
// a zero byte.
inline constexpr size_t kMagicSize = 7;
inline constexpr size_t kVersionOffset = 7;
inline constexpr size_t kVersionSize = 6;
static_assert(std::char_traits<char>::length(kVersion) + 1 == kVersionSize,
              "the version must fill the version field of both files");
inline constexpr size_t kReservedOffset = 13;
inline constexpr size_t kMaxNameLength = 255;
static_assert(kMaxPath <= kMaxNameLength, "every path the walk stores fits the files' name fields");

// Little-endian 32-bit and 64-bit fields of the program's files.
inline void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t get_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_le64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint64_t get_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The stored form of an entry: 17 bytes, little-endian, no gaps:
// name slot 4 (written as 0, ignored on reading), wr_time 2, wr_date 2, size 4, crc 4,
// attrib 1.
inline constexpr size_t kStoredEntrySize = 17;
void store_entry(const FileEntry& entry, unsigned char* out);
FileEntry load_entry(const unsigned char* in);  // name left empty


// --- Image file ------------------------------------------------------------------------
inline constexpr std::string_view kImageMagic{"ZANTOR\0", kMagicSize};
inline constexpr size_t kImageHeaderSize = 82;
inline constexpr size_t kImageLastIndexOffset = 14;
inline constexpr size_t kImageFlagsOffset = 18;
inline constexpr uint8_t kImageHasExtension = 0x01;
inline constexpr uint8_t kImageSealed = 0x02;
// A baseline (BASELINE): the file ends in the baseline's trailer (codec/baseline.h).
inline constexpr uint8_t kImageBaseline = 0x04;
// In a sealed image only: the sequence number under its seal, 8 bytes; zeros otherwise.
inline constexpr size_t kImageSequenceOffset = 19;
inline constexpr size_t kImageSequenceSize = 8;
inline constexpr std::string_view kExtensionMagic{"ZNTWTCH", 7};
inline constexpr uint8_t kExtensionVersion = 1;
inline constexpr size_t kExtensionHeaderSize = 7 + 1 + 4 + 4 + 4 + 4 + 8;
inline constexpr size_t kSealSize = 32;

// The bytes of an image file holding `entries` in their order. Names are at most 255
// bytes (the walker stores no longer ones).
std::string encode_image(const std::vector<FileEntry>& entries);

// The same bytes handed to `sink` piece after piece, each of at most kImagePieceSize
// bytes, so that a large image is written without being held whole in memory. Stops at
// the first piece that `sink` refuses (a result other than 0), and returns that result.
inline constexpr size_t kImagePieceSize = 1 << 20;
int encode_image(const std::vector<FileEntry>& entries,
                 const std::function<int(std::string_view)>& sink);

// The bytes of `image` in the same pieces: its entries and names, then, when `image.watch`
// is not empty, the extension that holds it. The header's flags byte says what follows
// the names: kImageHasExtension with an extension, kImageSealed when `sealed` (whoever
// writes the file appends the kSealSize bytes of the seal after these), and a sealed
// image holds `sequence` at kImageSequenceOffset. Without either, the bytes of the
// overloads above. EINVAL, before anything is handed to `sink`, when the watch table
// does not hold exactly one record per entry.
int encode_image(const Image& image, bool sealed,
                 const std::function<int(std::string_view)>& sink, uint64_t sequence = 0);
// The same bytes whole; empty when the watch table does not fit the entries.
std::string encode_image(const Image& image, bool sealed, uint64_t sequence = 0);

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
// The sequence number a sealed image's header holds (kImageSequenceOffset); `header` has
// at least kImageHeaderSize bytes.
uint64_t image_sequence(std::string_view header);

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
// With kImageHasExtension in the flags byte, the extension must follow the last name
// and fills `image.watch`; damaged then also: no extension, or one that is not exactly
// as encode_image() writes it for this image (magic, version, words a run can choose,
// record size, count, lengths, pool values, CRC-32), or bytes after it. Magic, version,
// the reserved and spare bytes (of the flags byte all but kImageHasExtension: the seal
// is taken off before a decoder sees the bytes, and its sequence number is the store's
// to read) and the name slots are not looked at.
DecodeResult decode_image(std::string_view bytes, Image& image);

// The most bytes an image with this many entries can need.
uint64_t max_image_size(int64_t last_index);

// The fewest bytes an image with this many entries can have: the header, the records and
// a length byte for each name.
uint64_t min_image_size(int64_t last_index);

// What takes an image as an ImageDecoder reads it, in place of the image keeping it all:
// so that a run compares the previous image with its own as it comes, and never holds
// both whole. An image without watched records may hand over its entries one at a time
// (take_entries()); an image with them keeps its entries and names whole and hands over
// its records one at a time. Its calls come from the decoder's thread.
class ImageSink {
 public:
  virtual ~ImageSink() = default;
  // Asked of an image without extension only, once its stored entries are read and before
  // its first name, with the number of entries. True: each entry is handed to entry() as
  // its name is read, and the image keeps none; false: the image keeps them, as without a
  // sink.
  virtual bool take_entries(uint64_t /*count*/) { return false; }
  // The next entry, in image order (compare() order, checked before the call); its name
  // is valid only during the call. Whatever it does with it, it must not throw.
  virtual void entry(const FileEntry& /*entry*/) {}
  // Once the image's entries and names are whole (in compare() order, or handed over),
  // before its first record; `image.watch` holds the extension's words and pool and no
  // record (words 0 for an image without extension, which has no records at all, and
  // begin() is then called by finish()). True: the records are to be handed to record();
  // false: the decoder keeps them in `image.watch` as it does without a sink.
  virtual bool begin(const Image& image) = 0;
  // The next record, in image order: record_size() bytes, sound() in `image.watch`.
  // Whatever it does with them, it must not throw.
  virtual void record(const unsigned char* bytes) = 0;
  // After begin(), whatever it answered: the image was read whole, and found exactly an
  // image (its CRC included), so what the sink was handed counts. Never called for an
  // image found damaged; nothing the sink was handed counts then.
  virtual void end() = 0;
};

// decode_image() over bytes that come in pieces, so that a large image is read without
// being held whole in memory: begin() with the header, then feed() the bytes after it in
// pieces of any size, then finish(). The rules are those of decode_image(). Every call
// answers kOk until a fault is found; after a fault the image is empty and the decoder
// answers that fault from then on.
class ImageDecoder {
 public:
  explicit ImageDecoder(Image& image);
  // Hands the entries or the watched records to `sink` (see ImageSink) rather than
  // keeping them; before begin(). Null: kept in the image, as without a call.
  void hand_to(ImageSink* sink) { sink_ = sink; }
  // `header` holds at least kImageHeaderSize bytes; the file is known to hold at least
  // `size_at_least` bytes. A last index that needs more (min_image_size()) is refused
  // before anything is allocated for it.
  DecodeResult begin(std::string_view header, uint64_t size_at_least);
  DecodeResult feed(std::string_view bytes);
  // After the last piece: kOk when the pieces made exactly an image.
  DecodeResult finish();
  // The length the file must have, once the extension's header has been read; 0 before.
  uint64_t extension_end() const { return extension_end_; }
  // The file is now known to hold at least `size_at_least` bytes: the extension's
  // records and pool are allocated whole once it holds them, and grow with the pieces
  // until then.
  void known_size(uint64_t size_at_least) {
    size_at_least_ = std::max(size_at_least_, size_at_least);
  }

 private:
  DecodeResult fail(DecodeResult result);
  // Takes one name whose bytes are `name`.
  DecodeResult take_name(std::string_view name);
  // Before the first name: asks the sink whether it takes the entries (streaming_), and
  // otherwise turns the stored entries kept for it into the image's.
  DecodeResult names_begin();
  // Takes the bytes after the last name.
  DecodeResult take_extension(std::string_view bytes);
  // Checks the extension's header, held in carry_.
  DecodeResult check_extension_header();
  // Checks the CRC-32, held in carry_.
  DecodeResult check_extension_crc();
  // The pool is whole: gives it to the image's table, and asks the sink, if any, whether
  // it takes the records.
  DecodeResult pool_done();
  // Takes one whole record.
  DecodeResult take_record(const unsigned char* record);
  // Takes the directories' part (dirs), held whole in dirs_bytes_.
  DecodeResult take_directories();

  // Where the decoder is in the bytes after the last name.
  enum class Part { kNone, kHeader, kPool, kRecords, kDirs, kCrc, kDone };
  Part after_records() const { return (words_ & kWatchDirs) ? Part::kDirs : Part::kCrc; }

  Image& image_;
  DecodeResult result_ = DecodeResult::kDamaged;  // until begin()
  uint64_t count_ = 0;
  uint64_t records_done_ = 0;
  uint64_t names_done_ = 0;
  uint64_t watched_done_ = 0;  // records of the extension taken
  std::string carry_;  // a record or a name cut by the end of a piece
  int name_length_ = -1;  // of the name being read; -1 before its length byte
  uint64_t size_at_least_ = 0;
  uint64_t names_size_ = 0;  // bytes of the names taken, length bytes included
  // The extension: kNone when the header has no kImageHasExtension, else what is read.
  Part part_ = Part::kNone;
  unsigned words_ = 0;
  uint64_t records_size_ = 0;
  uint64_t pool_size_ = 0;
  uint64_t extension_end_ = 0;  // the file's length, once the extension's header is read
  uint32_t crc_ = 0;            // of the extension's bytes so far
  std::string pool_;
  uint64_t dirs_size_ = 0;  // of the directories' part, with dirs
  std::string dirs_bytes_;
  ImageSink* sink_ = nullptr;
  bool began_ = false;    // the sink's begin() was called
  bool handing_ = false;  // ... and it took the records
  // An image without extension read for a sink keeps its stored entries as they are in
  // the file (kStoredEntrySize bytes each) until the sink says whether it takes them; when
  // it does, each goes to it with its name, and the last name is kept for the order check.
  bool stored_kept_ = false;
  bool streaming_ = false;
  std::string stored_;
  std::string last_name_;
};

// --- Change data file ------------------------------------------------------------------
inline constexpr std::string_view kChangeDataMagic{"DIFDAT\0", kMagicSize};
inline constexpr size_t kChangeDataHeaderSize = 94;

inline constexpr size_t kChangeDataFieldsOffset = 14;  // dupes, added, deleted, changed

// The bytes of the change data file. `changes` is null when change detection did not
// run, `dupes` when the duplicate scan did not.
std::string encode_diffdata(const ChangeLists* changes, const std::vector<FileEntry>* dupes);

// What a reader can tell of one list of a change data file. A field of 0 alone is
// ambiguous ("not built, or one record whose name is not stored"); the file as a whole
// is not: the added, deleted and changed lists are built together, and a built changed
// list is never 0 (two records per changed file), so a changed field of 0 means that
// none of the three was built, and otherwise an added or deleted field of 0 means one
// record. A built duplicate list is never 0 either (groups of two or more).
enum class ListState {
  kNotBuilt,    // change detection (or the duplicate scan) did not run
  kEmpty,       // built, no records
  kOneUnnamed,  // built, exactly one record, whose name the file does not store
  kNamed,       // built, every record's name stored
};

struct ChangeDataList {
  ListState state = ListState::kNotBuilt;
  // The names as stored, in list order; the changed list holds each path twice in a
  // row (previous and current record). Views into the ChangeData's `store`.
  std::vector<std::string_view> names;
};

struct ChangeData {
  ChangeDataList added, deleted, changed, duplicates;
  NameStore store;  // the bytes of every name of the four lists
};

enum class ChangeDataFault {
  kNone,
  kForeign,         // not the change data magic
  kOtherVersion,    // change data magic, another version
  kShortHeader,     // fewer bytes than the header
  kBadField,        // a field below -1, or a changed field that is not pairs of records
  kMixedFields,     // a changed field of 0 (not built) beside an added or deleted one not 0
  kNamesCutShort,   // the names end before the fields say
  kTrailingBytes,   // bytes after the last name
  kUnpairedChange,  // the two names of a changed file differ
  kNoMemory,
};
// What a fault means, for a person ("the names end before the header says").
std::string_view describe(ChangeDataFault fault);

// Reads a change data file's bytes into `data` (emptied first). The bytes are untrusted:
// nothing past them is read, nothing is allocated beyond what they hold. The reserved
// and spare bytes are not looked at.
ChangeDataFault decode_diffdata(std::string_view bytes, ChangeData& data);

// decode_diffdata() over bytes that come in pieces, so that a large file is read without
// being held whole in memory: begin() with the file's first bytes (its header, or all of
// it when it is shorter), then feed() the bytes after the header in pieces of any size,
// then finish(). The rules and faults are those of decode_diffdata(). Every call answers
// kNone until a fault is found; after a fault `data` is empty and the decoder answers
// that fault from then on.
class ChangeDataDecoder {
 public:
  explicit ChangeDataDecoder(ChangeData& data);
  // The file is known to hold at least `size_at_least` bytes: names that need more are
  // refused before anything is allocated for them.
  ChangeDataFault begin(std::string_view header, uint64_t size_at_least);
  ChangeDataFault feed(std::string_view bytes);
  // After the last piece: kNone when the pieces made exactly a change data file.
  ChangeDataFault finish();

 private:
  ChangeDataFault fail(ChangeDataFault fault);
  // Takes the next name, whose bytes are `name`.
  ChangeDataFault take_name(std::string_view name);

  ChangeData& data_;
  ChangeDataFault fault_ = ChangeDataFault::kShortHeader;  // until begin()
  ChangeDataList* lists_[4] = {};  // in the order of their names in the file
  uint64_t counts_[4] = {};        // names each list holds
  size_t list_ = 0;                // the list whose names are being read
  std::string carry_;              // a name cut by the end of a piece
  int name_length_ = -1;           // of the name being read; -1 before its length byte
  bool unpaired_ = false;          // a changed file's two names differ
};

// The most bytes a change data file whose header is `header` (at least
// kChangeDataHeaderSize bytes) can hold: what a reader needs to read.
uint64_t max_diffdata_size(std::string_view header);

// --- Stored fields, for reading ----------------------------------------------------------

// Bytes as lower-case hexadecimal digits, two a byte.
std::string hex_digits(const unsigned char* bytes, size_t size);

// The watched value of extended attributes that could not be read (kHaveXattrError), as
// every listing shows it: "unreadable (REASON)", REASON the system's text for `error`.
std::string unreadable_xattrs(uint32_t error);

// The attribute bits below ATTRIB_HAS_CRC as letters, in the order of their bits:
// r read-only 0x01, h hidden 0x02, s system 0x04, v volume 0x08, d directory 0x10,
// a archive 0x20, x 0x40. Empty when none is set.
std::string attribute_letters(uint8_t attrib);

// The checksum as 8 lower-case hexadecimal digits, or empty when the entry has none.
std::string crc_hex(const FileEntry& entry);

}  // namespace zantor

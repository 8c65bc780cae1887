// The file entry: one file in every image and every result list, the order of entries,
// the store that owns their names, and the image that holds both. The bottom of the
// program: it depends on the standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/watch.h"

namespace zantor {

// A run handles fewer than MAX_FILES files in all its trees together, unless the
// configuration's MAXFILES line sets another capacity, up to kMaxFilesLimit.
inline constexpr int MAX_FILES = 32767;
inline constexpr int kMaxFilesLimit = 2147483646;
// Longest path the program stores (the image keeps one length byte per name).
inline constexpr size_t kMaxPath = 255;

// Set in `attrib` exactly when `crc` holds a checksum of the file's contents.
inline constexpr uint8_t ATTRIB_HAS_CRC = 0x80;

// Which file an entry, a path or a descriptor leads to: its device and inode numbers.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// One file, in every image and every result list.
struct FileEntry {
  // The full path. Not owned: it points into the NameStore of the image that made the
  // entry, and result lists copy entries without copying names.
  std::string_view name;
  uint16_t wr_time = 0;  // bits 15-11 hour, 10-5 minute, 4-0 seconds / 2
  uint16_t wr_date = 0;  // bits 15-9 year - 1980, 8-5 month, 4-0 day
  uint32_t size = 0;
  uint32_t crc = 0;      // meaningful only with ATTRIB_HAS_CRC
  uint8_t attrib = 0;
  // Kept in memory only, never stored, for the checksum pass of the run that walked the
  // entry: the position of its SCAN line among the SCAN lines, whether the walk saw a
  // regular file (only those are opened for a checksum), and whether that file had more
  // than one name (its names then share one read).
  uint8_t scan_root = 0;
  bool regular = false;
  bool linked = false;
};
static_assert(sizeof(void*) != 8 || sizeof(FileEntry) == 32,
              "a FileEntry is 32 bytes: a run over a million files holds one per file");

// Orders entries by full path, byte by byte as unsigned values, a prefix first.
// Negative, zero or positive like strcmp. No other field takes part.
int compare(const FileEntry& a, const FileEntry& b);
inline bool compare_less(const FileEntry& a, const FileEntry& b) { return compare(a, b) < 0; }

// Owns the name strings of one image. Names are packed into large blocks, so an image
// of many files makes few allocations; a view returned by add() stays valid for the
// life of the store.
class NameStore {
 public:
  // Copies `name` into the store; false when no memory could be had.
  bool add(std::string_view name, std::string_view& stored);
  void clear();
  // Takes over every name of `other`, which is left empty; the views of its names stay
  // valid.
  void adopt(NameStore&& other);

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlockSize;  // of the last block
};

// An image: entries in `compare` order (until the duplicate finder reorders them) and
// the names they refer to. An image walked for a checksum pass also has the identity of
// the file the walk saw under each entry's name, so that the pass reads the file the
// walk recorded and no other, and each file once, however many names it has.
struct Image {
  std::vector<FileEntry> entries;
  NameStore names;
  // Index for index with `entries` when the walk kept them (a run with CRCSCAN lines),
  // until the checksum pass is done; empty otherwise. Never stored.
  std::vector<FileId> ids;
  // What WATCH and HASH recorded of each entry, index for index with `entries` (every
  // step that reorders `entries` before change detection reorders it alike); empty when
  // nothing is watched.
  WatchTable watch;
  // With the word dirs (kWatchDirs): every directory the walk entered below a SCAN
  // directory, as an entry whose name ends in the separator (size, time and the
  // directory attribute), in `compare` order, with its watched values in `dirs_watch`
  // (the words of `watch`, its own pool). Never entries of `entries`: the change data
  // file, the duplicates and the count of files know nothing of them.
  std::vector<FileEntry> dirs;
  WatchTable dirs_watch;
  int last_index() const { return static_cast<int>(entries.size()) - 1; }
};

}  // namespace zantor

// The main module: the file entry record, the run settings, the limits, the error
// reporter and the run sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zantor {

class Platform;
class OutputFile;

inline constexpr const char* kVersion = "0.9.9";

// A run handles fewer than MAX_FILES files in all its trees together, unless the
// configuration's MAXFILES line sets another capacity, up to kMaxFilesLimit.
inline constexpr int MAX_FILES = 32767;
inline constexpr int kMaxFilesLimit = 2147483646;
// Capacity of each list of the configuration file.
inline constexpr int MAX_LIST_ENTRIES = 128;
// Longest path the program stores (the image keeps one length byte per name).
inline constexpr size_t kMaxPath = 255;

// Set in `attrib` exactly when `crc` holds a checksum of the file's contents.
inline constexpr uint8_t ATTRIB_HAS_CRC = 0x80;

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
  // than one name (its identity is then in Image::linked).
  uint8_t scan_root = 0;
  bool regular = false;
  bool linked = false;
};
static_assert(MAX_LIST_ENTRIES <= 256, "a SCAN line's position must fit FileEntry::scan_root");
static_assert(sizeof(void*) != 8 || sizeof(FileEntry) == 32,
              "a FileEntry is 32 bytes: a run over a million files holds one per file");

// Orders entries by full path, byte by byte as unsigned values, a prefix first.
// Negative, zero or positive like strcmp. No other field takes part.
int compare(const FileEntry& a, const FileEntry& b);
inline bool compare_less(const FileEntry& a, const FileEntry& b) { return compare(a, b) < 0; }

// Little-endian 32-bit fields of the program's files.
inline void put_le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t get_le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The stored form of an entry: 17 bytes, little-endian, no gaps:
// name slot 4 (written as 0, ignored on reading), wr_time 2, wr_date 2, size 4, crc 4,
// attrib 1.
inline constexpr size_t kStoredEntrySize = 17;
void store_entry(const FileEntry& entry, unsigned char* out);
FileEntry load_entry(const unsigned char* in);  // name left empty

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

// The device and inode numbers of a file that the walk saw with more than one name,
// kept in memory only: `name` is the address of its entry's name, which stays where it
// is however the entries are reordered.
struct LinkedFile {
  const char* name = nullptr;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// An image: entries in `compare` order (until the duplicate finder reorders them) and
// the names they refer to. A walked image also has the identities of its entries marked
// `linked`, so that the checksum pass reads each file once, however many names it has.
struct Image {
  std::vector<FileEntry> entries;
  NameStore names;
  std::vector<LinkedFile> linked;
  int last_index() const { return static_cast<int>(entries.size()) - 1; }
};

// Bits of `dupeCriteria`.
enum DupeCriteria : unsigned {
  DUPE_SIZE = 1,
  DUPE_DATE = 2,
  DUPE_TIME = 4,
  DUPE_ATTR = 8,
  DUPE_CRC = 16,
};

// One SCAN line: a directory ending in the separator, and a file-name pattern.
struct IncludeEntry {
  std::string directory;
  std::string pattern;
};

// What the configuration file sets.
struct RunSettings {
  RunSettings();
  ~RunSettings();
  RunSettings(RunSettings&&) noexcept;
  RunSettings& operator=(RunSettings&&) noexcept;

  std::vector<IncludeEntry> includeList;
  std::vector<std::string> excludeList;      // upper-cased, EXCLUDE before DUPESCAN
  std::vector<std::string> dupeExcludeList;  // upper-cased, EXCLUDE after DUPESCAN
  std::vector<std::string> crcList;          // upper-cased
  bool crcScan = false;
  bool dupeScan = false;
  unsigned dupeCriteria = DUPE_SIZE;
  // The files of the REPORT lines, in their order. Each is created or emptied once the
  // run holds the image's lock; the last one is the report.
  std::vector<std::string> reportPaths;
  std::unique_ptr<OutputFile> reportFile;    // null: no report
  int reportWidth = 80;
  // The capacity of the current image: a run handles fewer files than this.
  int maxFiles = MAX_FILES;
  // The file of the last JSONREPORT line, written as the run's last step before the
  // commit; empty: none.
  std::string jsonReport;
  // The lines the reader refused, each with its message: unknown directives, values it
  // would not take, files the run would write over its own. A run does nothing with a
  // configuration it could not take whole.
  int refusedLines = 0;
};

// The four paths of a run, each at most 255 characters.
struct RunPaths {
  std::string programDir;  // ends in the separator
  std::string configPath;
  std::string imagePath;
  // The directory in which the new image is written before it takes imagePath's place:
  // that of imagePath, ending in the separator, or empty for the current directory.
  // The temporary file itself belongs to the ImageStore.
  std::string tempPath;
};

// The outcome of a step: success, or the exact text that ends the run with status 1.
class [[nodiscard]] Status {
 public:
  static Status ok() { return Status(); }
  static Status failure(std::string text) {
    Status s;
    s.failed_ = true;
    s.text_ = std::move(text);
    return s;
  }
  bool failed() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

// The error reporter's text: "\nError #<errnum> (<strerror>) <text>", or
// "... on unknown resource." when `text` is empty. Every caller's text begins with "on".
Status error(int errnum, std::string_view text);

// The text of the directory part of `path`: up to and including its last separator,
// or empty when it has none.
std::string directory_of(std::string_view path);

// The name after the last separator of `path` (all of it when it has none).
std::string_view base_name(std::string_view path);

// Runs the program once; returns the exit status (0 after a complete run, 1 after a
// failure).
int run(Platform& platform, int argc, const char* const* argv);

}  // namespace zantor

// Comparison and reports: change detection and the listing lines of the console and the
// report file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "changes.h"
#include "display.h"
#include "entry.h"
#include "formats.h"
#include "settings.h"
#include "status.h"

namespace zantor {

class StandardStreams;
class OutputFile;

// --- Change detection --------------------------------------------------------------------

// Previous entries kept for the new image as they were (see ChangeFinder).
struct CarriedEntries {
  std::vector<FileEntry> entries;
  NameStore names;
  WatchTable watch;  // in the current image's words; empty without
};

// Change detection as one merge of two images in compare() order: each previous entry
// is paired with the first current entry of its path, or is deleted; a current entry
// that no previous entry has the path of is added; a pair is changed when its stored
// fields, or the watched values both images hold, differ. Files whose path matches
// `excludeList` enter no list.
//
// The previous image comes as an ImageDecoder hands it over (an ImageSink), so that it is
// compared as it is read and never held whole: without watched records, its entries one
// at a time; with them, its entries and names whole, then its records one at a time.
// `current` must stay as it is until the finder has ended: nothing else may change it
// meanwhile (reading it is fine).
//
// A previous entry at or below a path the walk could not look at (carry_below()) that no
// current entry pairs with is none of the lists: it is carried, kept for the new image
// as it was (take_carried(), add_carried()).
class ChangeFinder final : public ImageSink {
 public:
  ChangeFinder(const Image& current, const std::vector<std::string>& excludeList);
  // The paths not walked, which must stay as they are until the finder has ended; null,
  // as it begins: none.
  void carry_below(const UnwalkedPaths* unwalked) { unwalked_ = unwalked; }
  // Starts over with a previous image of `count` entries, to be handed one at a time:
  // always taken.
  bool take_entries(uint64_t count) override;
  void entry(const FileEntry& entry) override;
  // Starts over with `previous` (its watch table holding at least its words and pool);
  // true: the records of a table with words are wanted. After take_entries(), goes on
  // with the entries handed: false.
  bool begin(const Image& previous) override;
  void record(const unsigned char* bytes) override;
  // Every previous entry not yet compared (all of them when no record came), then the
  // current entries after the last previous one.
  void end() override;

  // Before the previous image is handed over: the entries of `current` (the image the
  // finder was made with) at `unread` (indices in increasing order), chosen for a
  // checksum that this run could not take, keep the last verified one. Each such entry
  // whose size, time and attributes equal those of the previous entry of its path takes
  // that entry's CRC-32 with ATTRIB_HAS_CRC, when it has one, and, when both images'
  // tables hold the same hash, that entry's hash; an entry that differs, or that has no
  // previous entry, stays without. Nothing may read `current` meanwhile, until the
  // finder has ended.
  void carry_into(Image& current, std::vector<size_t> unread);

  // After end(): whether the lists could be made (only memory can fail: "on change list
  // memory allocation"), and the lists, taken out.
  bool ended() const { return ended_; }
  Status status() const;
  ChangeLists take_lists() { return std::move(lists_); }
  // After end(): the previous entries carried, in compare() order, with their names and
  // their watched values in the current image's words (a value whose word the previous
  // image did not hold, or not wholly, left out).
  CarriedEntries take_carried() { return std::move(carried_); }

 private:
  // Empty lists, reserved for a previous image of `count` entries.
  void start(size_t count);
  // The next previous entry, `old_entry`, with its record (null without one).
  void step(const FileEntry& old_entry, const unsigned char* old_record);
  // The current entry cursor_, found before every previous entry of its path or after
  // the last, is added unless the previous entry just compared has its path.
  void pass_current();
  // With carry_into(): gives the current entry `j`, paired with `old_entry` (its record
  // `old_record`, or null), what it carries from it, when it is one to carry into.
  void carry(const FileEntry& old_entry, const unsigned char* old_record, size_t j);

  const Image& current_;
  const std::vector<std::string>& excludeList_;
  const Image* previous_ = nullptr;
  const WatchTable* old_watch_ = nullptr;  // with records coming, or null
  const WatchTable* new_watch_ = nullptr;
  unsigned words_ = 0;  // compared: those both tables hold
  size_t next_ = 0;     // the previous entry whose record comes next
  size_t cursor_ = 0;   // the first current entry not yet passed
  bool streaming_ = false;  // the previous entries come one at a time (take_entries())
  // The current entry that the previous entry just compared was paired with: its path
  // is known; null when that one was deleted, or before the first.
  const FileEntry* paired_ = nullptr;
  // Keeps `old_entry` (with its record, or null) for the new image.
  void carry(const FileEntry& old_entry, const unsigned char* old_record);

  bool failed_ = false;  // memory ran out: the lists are of no use
  bool ended_ = false;
  ChangeLists lists_;
  // carry_into(): the image (current_ itself), the entries to carry into, and the next
  // of them not yet paired.
  Image* carry_ = nullptr;
  std::vector<size_t> unread_;
  size_t unread_next_ = 0;
  const UnwalkedPaths* unwalked_ = nullptr;
  CarriedEntries carried_;
};

// Puts the entries `carried` (a ChangeFinder's, of the same current image) into
// `current` in compare() order, their watched records with them. Throws std::bad_alloc.
void add_carried(Image& current, CarriedEntries carried);

// Prints "Comparing...\n" and gives the lists `finder` made ("on change list memory
// allocation" when memory ran out). The finder has ended.
Status findchanges(StandardStreams& platform, ChangeFinder& finder, ChangeLists& lists);

// Prints "Comparing...\n" and fills `lists` from two whole images in compare() order
// (the previous one's watched records in its table), through a ChangeFinder.
Status findchanges(StandardStreams& platform, const Image& previous, const Image& current,
                   const std::vector<std::string>& excludeList, ChangeLists& lists);

// --- Listing lines -------------------------------------------------------------------------
// One line format: a prefix, the width of the name field in columns, and the character
// set the line is written in, which decides how the columns of a name are counted.
struct LineFormat {
  std::string prefix;
  int width = 30;
  Charset charset = Charset::kCp437;
};

// The five formats of one destination (console or report file).
struct LineFormats {
  LineFormat added, deleted, changed_old, changed_new, duplicate;
};

// Width of the name field for a line width of `columns`: columns - 48 is written as
// "%3i" writes it and its first two characters become the name conversion's width
// digits, read the way a printf conversion reads them ("%-" then those two, then "0s").
// 80 gives 30, 132 gives 80, 0 gives 40, 40 gives 0.
int name_width(int64_t columns);

// The five console formats and the five report file formats. The box drawings of a
// changed pair are written in `charset`: code page 437 bytes, or UTF-8.
LineFormats setwidth_screen(int64_t columns, Charset charset);
LineFormats setwidth_report(int64_t width, Charset charset);

// One listing line of `entry`, ending in "\n": prefix, the path as shown() shows it
// padded to the width (counted in the columns of the format's character set), size,
// month-day-year, hour:minute:second, checksum.
std::string fmtdata(const LineFormat& format, const FileEntry& entry);

// The lines below a changed pair that tell which of its watched values differ, in the
// order of the words (`differs`, WatchWord bits): four blanks, the word, the old value,
// " -> ", the new value, "\n". Owner as uid:gid; mode as the twelve permission bits in
// four octal digits, or the whole st_mode in octal when the file type changed; device,
// inode and links one line each, for those that differ; times in UTC ISO 8601 with
// nanoseconds; size in bytes; a link's target escaped as names are; "xattrs changed"
// for the digest, "selinux OLD -> NEW" for the label ("(none)" for no label), or, where
// the attributes could not be read, "xattrs unreadable (REASON)" for this run and
// "xattrs readable again" for the run after; "sha256 changed" or "sha512 changed".
// Empty when `differs` is 0.
std::string watched_lines(unsigned differs, const Watched& previous, const Watched& current);

// The report file from the configuration phase to the end of the run. A failed write
// loses that text and everything after it (the file could only be incomplete from then
// on); the first failure is kept for close().
class ReportFile {
 public:
  ReportFile();
  explicit ReportFile(std::unique_ptr<OutputFile> file);
  ReportFile(ReportFile&&) noexcept;
  ReportFile& operator=(ReportFile&&) noexcept;
  ~ReportFile();  // closes an open file without reporting

  bool is_open() const { return file_ != nullptr; }
  void write(std::string_view text);
  // Closes the file. Fails when a write or the close failed, so that an incomplete
  // report never ends in a successful run.
  Status close();

 private:
  std::unique_ptr<OutputFile> file_;
  int error_ = 0;
};

// The change listing on the console and, when `report` is open, the report title and
// the three sections of the report file.
void listchanges(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const ChangeLists& lists, ReportFile& report);

// In the report file, when it is open and `skipped` holds a directory not walked or a file
// not checksummed: "\nNot verified:\n\n" and the line of each (skipped_line), one a row,
// in the order met. The console has them from the walk and the checksum pass.
void listnotverified(const std::vector<SkippedPath>& skipped, ReportFile& report);

// --- Duplicate listing ----------------------------------------------------------------------
// The duplicate lines on the console and in the report file, which is then closed.
Status listdupes(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const std::vector<FileEntry>& duplicateList,
                 ReportFile& report);

}  // namespace zantor

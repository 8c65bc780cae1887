// The listing lines of the console and the report file, and the report file itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/changes.h"
#include "core/entry.h"
#include "core/status.h"
#include "core/watch.h"
#include "text/display.h"

namespace zantor {

class StandardStreams;
class OutputFile;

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
// nanoseconds; size in bytes; a link's target escaped as names are; for the digest the
// attributes by name (xattr_lines(): "xattr NAME added", "capabilities: TEXT", "acl:
// ENTRY added", ..., or "xattrs changed" where the records cannot tell), "selinux OLD ->
// NEW" for the label ("(none)" for no label), or, where the attributes could not be read,
// "xattrs unreadable (REASON)" for this run and "xattrs readable again" for the run
// after; "sha256 changed" or "sha512 changed"; "flags: +immutable" (flag_lines()). ACL
// entries name users and groups by `names`, or by number. Empty when `differs` is 0.
std::string watched_lines(unsigned differs, const Watched& previous, const Watched& current,
                          const AccountNames* names = nullptr);

// GROWING: the line below a changed pair whose old part of `old_part` bytes differs
// ("    rewritten: the first N bytes differ"), and the line after the listing that counts
// the files that grew with their old part intact ("1 file grew", "5 files grew").
std::string rewritten_line(uint32_t old_part);
std::string grown_line(size_t grown);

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

// A moved file as it is listed: "OLD -> NEW\n", both escaped as names are (shown()),
// then the watched lines of what else differs between its two records (watched_lines(),
// of the words both images hold but inode and ctime, which a rename sets).
std::string moved_line(const ChangeLists& lists, const MovedFile& moved);

// The change listing on the console and, when `report` is open, the report title and
// the three sections of the report file. A moved file (ChangeLists::moved) is listed as
// "  Moved: OLD -> NEW" after the deleted files on the console, and in a section
// "Files moved:" after "Files deleted:" of the report (only when there is one); a
// deleted or added path of a move is not listed as such, a changed one is.
void listchanges(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const ChangeLists& lists, ReportFile& report);

// In the report file, when it is open and `skipped` holds a directory not walked or a file
// not checksummed: "\nNot verified:\n\n" and the line of each (skipped_line), one a row,
// in the order met. The console has them from the walk and the checksum pass.
void listnotverified(const std::vector<SkippedPath>& skipped, ReportFile& report);

// --- Duplicate listing ----------------------------------------------------------------------
// In the report file, when it is open: "\nDuplicates:\n\n", the heading of its last
// section, written as the duplicate search begins (see finddupes) and before the lines.
void listdupes_heading(ReportFile& report);

// The duplicate lines on the console and in the report file, which is then closed.
Status listdupes(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const std::vector<FileEntry>& duplicateList,
                 ReportFile& report);

}  // namespace zantor

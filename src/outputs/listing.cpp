#include "outputs/listing.h"

#include <algorithm>
#include <charconv>

#include "codec/formats.h"
#include "core/time.h"
#include "core/version.h"
#include "outputs/xattr_lines.h"
#include "platform/platform.h"

namespace zantor {

// --- Listing lines -----------------------------------------------------------------------------

int name_width(int64_t columns) {
  // N - 48 as "%3i" writes it: right-aligned in at least three characters.
  char digits[24];
  int64_t value = columns - 48;
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 characters hold every 64-bit value
  std::string written(digits, end);
  if (written.size() < 3) written.insert(0, 3 - written.size(), ' ');

  // The name conversion becomes "%-" + the first two characters + "0s". Read it the way
  // the formatter does: flags (blank, '-', '0') first, then the width digits.
  std::string conversion = written.substr(0, 2) + "0s";
  size_t i = 0;
  while (i < conversion.size() &&
         (conversion[i] == ' ' || conversion[i] == '-' || conversion[i] == '0'))
    ++i;
  int width = 0;
  for (; i < conversion.size() && conversion[i] >= '0' && conversion[i] <= '9'; ++i)
    width = width * 10 + (conversion[i] - '0');
  return width;
}

namespace {

// The corner-and-rule prefix of the second line of a changed pair on the console, and
// the corners of the pair in the report, in code page 437.
constexpr std::string_view kCornerRuleCp437 = "\xC0\xC4\xC4\xC4\xC4\xC4\xC4: ";
constexpr std::string_view kCornerDownCp437 = "\xDA";
constexpr std::string_view kCornerUpCp437 = "\xC0";
// The same glyphs in UTF-8: U+2514 and six times U+2500; U+250C; U+2514. Each takes
// one column, as its code page 437 byte does.
constexpr std::string_view kCornerRuleUtf8 =
    "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80: ";
constexpr std::string_view kCornerDownUtf8 = "\xE2\x94\x8C";
constexpr std::string_view kCornerUpUtf8 = "\xE2\x94\x94";

LineFormats make_formats(int width, Charset charset, std::string_view added,
                         std::string_view deleted, std::string_view changed_old,
                         std::string_view changed_new) {
  LineFormats f;
  f.added = {std::string(added), width, charset};
  f.deleted = {std::string(deleted), width, charset};
  f.changed_old = {std::string(changed_old), width, charset};
  f.changed_new = {std::string(changed_new), width, charset};
  f.duplicate = {std::string(), width, charset};
  return f;
}

// Appends `value` in decimal, padded with `fill` to `width` characters: on the left
// (right-aligned) unless `left_align`.
void put_number(std::string& line, uint64_t value, size_t width, char fill, bool left_align,
                int base = 10) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
  (void)ec;
  size_t n = static_cast<size_t>(end - digits);
  size_t pad = n < width ? width - n : 0;
  if (!left_align) line.append(pad, fill);
  line.append(digits, n);
  if (left_align) line.append(pad, fill);
}

}  // namespace

LineFormats setwidth_screen(int64_t columns, Charset charset) {
  const bool utf8 = charset == Charset::kUtf8;
  return make_formats(name_width(columns), charset, "  Added: ", "Deleted: ", "Changed: ",
                      utf8 ? kCornerRuleUtf8 : kCornerRuleCp437);
}

LineFormats setwidth_report(int64_t width, Charset charset) {
  const bool utf8 = charset == Charset::kUtf8;
  return make_formats(name_width(width), charset, "", "", utf8 ? kCornerDownUtf8 : kCornerDownCp437,
                      utf8 ? kCornerUpUtf8 : kCornerUpCp437);
}

std::string fmtdata(const LineFormat& format, const FileEntry& entry) {
  std::string line;
  const size_t width = format.width > 0 ? static_cast<size_t>(format.width) : 0;
  const std::string name = shown(entry.name);
  line.reserve(format.prefix.size() + std::max(width, name.size()) + 48);
  line += format.prefix;
  // The path is copied as text: it is never read as a format.
  line += name;
  const size_t columns = display_width(name, format.charset);
  if (columns < width) line.append(width - columns, ' ');
  line += ' ';
  put_number(line, entry.size, 8, ' ', true);
  line += ' ';
  put_number(line, (entry.wr_date >> 5) & 15, 4, ' ', false);  // month
  line += '-';
  put_number(line, entry.wr_date & 31, 2, '0', false);  // day
  line += '-';
  put_number(line, ((entry.wr_date >> 9) + 80) % 100, 2, '0', false);  // year
  put_number(line, entry.wr_time >> 11, 4, ' ', false);  // hour
  line += ':';
  put_number(line, (entry.wr_time >> 5) & 63, 2, '0', false);  // minute
  line += ':';
  put_number(line, 2 * (entry.wr_time & 31), 2, '0', false);  // second
  line += ' ';
  put_number(line, entry.crc, 8, '0', false, 16);
  line += '\n';
  return line;
}

// --- Watched values ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kFileTypeBits = 0170000;
constexpr uint32_t kPermissionBits = 07777;

std::string octal(uint32_t value, size_t digits) {
  std::string text;
  put_number(text, value, digits, '0', false, 8);
  return text;
}

// One line: "    WORD OLD -> NEW\n".
void change_line(std::string& out, std::string_view word, std::string_view old_value,
                 std::string_view new_value) {
  out.append("    ").append(word).append(" ").append(old_value);
  out.append(" -> ").append(new_value).append("\n");
}

void number_line(std::string& out, std::string_view word, uint64_t old_value, uint64_t new_value) {
  if (old_value != new_value)
    change_line(out, word, std::to_string(old_value), std::to_string(new_value));
}

// A label as shown(), or "(none)" for an entry without one. A label that begins with
// "(" has that byte escaped (\050), so that no label reads as "(none)".
std::string label_shown(const Watched& v) {
  if (!(v.have & kHaveLabel)) return "(none)";
  std::string text = shown(v.label);
  if (text.starts_with('(')) text.replace(0, 1, "\\050");
  return text;
}

}  // namespace

std::string rewritten_line(uint32_t old_part) {
  return "    rewritten: the first " + std::to_string(old_part) + " bytes differ\n";
}

std::string grown_line(size_t grown) {
  return std::to_string(grown) + (grown == 1 ? " file grew\n" : " files grew\n");
}

std::string watched_lines(unsigned differs, const Watched& previous, const Watched& current,
                          const AccountNames* names) {
  // The lines are never cut to the width of the listing: a target or a label is shown
  // whole, as a path is, and each line is as long as its values need.
  std::string out;
  const Watched& p = previous;
  const Watched& c = current;
  if (differs & kWatchOwner)
    change_line(out, "owner", std::to_string(p.uid) + ":" + std::to_string(p.gid),
                std::to_string(c.uid) + ":" + std::to_string(c.gid));
  if (differs & kWatchMode) {
    if (((p.mode ^ c.mode) & kFileTypeBits) == 0)
      change_line(out, "mode", octal(p.mode & kPermissionBits, 4),
                  octal(c.mode & kPermissionBits, 4));
    else
      change_line(out, "mode", octal(p.mode, 1), octal(c.mode, 1));
  }
  if (differs & kWatchInode) {
    number_line(out, "device", p.device, c.device);
    number_line(out, "inode", p.inode, c.inode);
    number_line(out, "links", p.links, c.links);
  }
  if (differs & kWatchCtime)
    change_line(out, "ctime", iso8601_utc_ns(p.ctime_sec, p.ctime_nsec),
                iso8601_utc_ns(c.ctime_sec, c.ctime_nsec));
  if (differs & kWatchMtime)
    change_line(out, "mtime", iso8601_utc_ns(p.mtime_sec, p.mtime_nsec),
                iso8601_utc_ns(c.mtime_sec, c.mtime_nsec));
  if (differs & kWatchSize)
    change_line(out, "size", std::to_string(p.size), std::to_string(c.size));
  if (differs & kWatchTarget) change_line(out, "target", shown(p.target), shown(c.target));
  if (differs & kWatchXattrs) {
    // Attributes that could not be read have no digest and no label to compare: the line
    // says what became of them.
    if (c.have & kHaveXattrError) {
      out.append("    xattrs ").append(unreadable_xattrs(c.xattr_error)).append("\n");
    } else if (p.have & kHaveXattrError) {
      out.append("    xattrs readable again\n");
    } else {
      if (p.xattr_digest != c.xattr_digest) out.append(xattr_lines(p, c, names));
      const std::string old_label = label_shown(p);
      const std::string new_label = label_shown(c);
      if ((p.have & kHaveLabel) != (c.have & kHaveLabel) || p.label != c.label)
        change_line(out, "selinux", old_label, new_label);
    }
  }
  if (differs & kWatchSha256) out.append("    sha256 changed\n");
  if (differs & kWatchSha512) out.append("    sha512 changed\n");
  if (differs & kWatchFlags) out.append(flag_lines(p, c));
  return out;
}

// --- The report file -----------------------------------------------------------------------

ReportFile::ReportFile() = default;
ReportFile::ReportFile(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}
ReportFile::ReportFile(ReportFile&&) noexcept = default;
ReportFile& ReportFile::operator=(ReportFile&&) noexcept = default;
ReportFile::~ReportFile() = default;

void ReportFile::write(std::string_view text) {
  if (!file_ || error_ != 0) return;
  error_ = file_->write(text);
}

Status ReportFile::close() {
  if (!file_) return Status::ok();
  int err = file_->close();
  file_.reset();
  if (error_ != 0) err = error_;
  if (err != 0) return error(err, "on report file writing");
  return Status::ok();
}

// --- Listings --------------------------------------------------------------------------------

namespace {

// The property lines of changed pair `pair`: a GROWING file's rewritten old part, then its
// watched values; or nothing.
std::string watched_lines_of(const ChangeLists& lists, size_t pair) {
  std::string lines;
  if (const uint32_t old_part = lists.rewritten_bytes(pair); old_part != 0)
    lines = rewritten_line(old_part);
  const unsigned differs = lists.watched_differs(pair);
  if (differs == 0) return lines;
  return lines + watched_lines(differs, lists.watched.previous.get(pair),
                               lists.watched.current.get(pair), &lists.account_names);
}

// The watched lines of changed directory `pair`.
std::string directory_lines_of(const ChangeLists& lists, size_t pair) {
  const DirectoryChanges& d = lists.dirs;
  return watched_lines(d.differs[pair], d.previous_watch.get(pair), d.current_watch.get(pair),
                       &lists.account_names);
}

// The verdict lines below a listed change: "    known: FILE" when a KNOWN file explains it.
std::string verdict_line(const std::string* known_file) {
  if (known_file == nullptr) return {};
  return "    known: " + shown(*known_file) + "\n";
}

// The verdict lines of entry `i` of addedList, and of changed pair `pair`, or nothing.
std::string verdict_lines_of_added(const ChangeLists& lists, size_t i) {
  return verdict_line(lists.known.of_added(i));
}
std::string verdict_lines_of_pair(const ChangeLists& lists, size_t pair) {
  return verdict_line(lists.known.of_changed(pair));
}

}  // namespace

std::string moved_line(const ChangeLists& lists, const MovedFile& moved) {
  std::string line =
      shown(lists.moved_from(moved).name) + " -> " + shown(lists.moved_to(moved).name) + "\n";
  // What else changed of the file on its way; its inode is the same, and a rename sets
  // its change time.
  const WatchTable& from = moved.from_changed ? lists.watched.previous : lists.watched.deleted;
  const WatchTable& to = lists.moved_to_watched(moved);
  const Watched old_values = from.get(moved.from);
  const Watched new_values = to.get(moved.to);
  const unsigned words = from.words() & to.words() & ~(kWatchInode | kWatchCtime);
  if (const unsigned differs = differing_watched(words, old_values, new_values); differs != 0)
    line += watched_lines(differs, old_values, new_values, &lists.account_names);
  return line;
}

void listchanges(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const ChangeLists& lists, ReportFile& report) {
  const std::vector<FileEntry>& changed = lists.changedList;
  const ChangeVerdicts& verdicts = lists.verdicts;
  // The verdict lines below a change, where the run judged it.
  const auto judged = [](const std::vector<ChangeVerdict>& list, size_t i) {
    return i < list.size() ? verdict_lines(list[i]) : std::string();
  };
  const DirectoryChanges& dirs = lists.dirs;
  for (size_t i = 0; i < lists.addedList.size(); ++i) {
    if (lists.added_moved(i)) continue;
    platform.out(fmtdata(screen.added, lists.addedList[i]));
    if (std::string lines = judged(verdicts.added, i) + verdict_lines_of_added(lists, i);
        !lines.empty())
      platform.out(lines);
  }
  for (const FileEntry& e : dirs.added) platform.out(fmtdata(screen.added, e));
  for (size_t i = 0; i < lists.deletedList.size(); ++i) {
    if (lists.deleted_moved(i)) continue;
    platform.out(fmtdata(screen.deleted, lists.deletedList[i]));
    if (std::string lines = judged(verdicts.deleted, i); !lines.empty()) platform.out(lines);
  }
  for (const FileEntry& e : dirs.deleted) platform.out(fmtdata(screen.deleted, e));
  for (const MovedFile& m : lists.moved) platform.out("  Moved: " + moved_line(lists, m));
  for (size_t i = 0; i + 1 < changed.size(); i += 2) {
    platform.out(fmtdata(screen.changed_old, changed[i]));
    platform.out(fmtdata(screen.changed_new, changed[i + 1]));
    if (std::string lines = watched_lines_of(lists, i / 2); !lines.empty()) platform.out(lines);
    if (std::string lines = judged(verdicts.changed, i / 2) + verdict_lines_of_pair(lists, i / 2);
        !lines.empty())
      platform.out(lines);
  }
  for (size_t i = 0; i + 1 < dirs.changed.size(); i += 2) {
    platform.out(fmtdata(screen.changed_old, dirs.changed[i]));
    platform.out(fmtdata(screen.changed_new, dirs.changed[i + 1]));
    platform.out(directory_lines_of(lists, i / 2));
  }
  if (!lists.grownList.empty()) platform.out(grown_line(lists.grownList.size()));
  if (verdicts.judged) platform.out(summary_line(summarize_listed(lists)));

  if (!report.is_open()) return;
  report.write(std::string("ZANTOR ") + kVersion + " file change report\n\nFiles added:\n\n");
  for (size_t i = 0; i < lists.addedList.size(); ++i) {
    if (lists.added_moved(i)) continue;
    report.write(fmtdata(report_formats.added, lists.addedList[i]));
    if (std::string lines = judged(verdicts.added, i) + verdict_lines_of_added(lists, i);
        !lines.empty())
      report.write(lines);
  }
  for (const FileEntry& e : dirs.added) report.write(fmtdata(report_formats.added, e));
  report.write("\nFiles deleted:\n\n");
  for (size_t i = 0; i < lists.deletedList.size(); ++i) {
    if (lists.deleted_moved(i)) continue;
    report.write(fmtdata(report_formats.deleted, lists.deletedList[i]));
    if (std::string lines = judged(verdicts.deleted, i); !lines.empty()) report.write(lines);
  }
  for (const FileEntry& e : dirs.deleted) report.write(fmtdata(report_formats.deleted, e));
  // Only a run that found a move has the section, so that a report without is as it was.
  if (!lists.moved.empty()) report.write("\nFiles moved:\n\n");
  for (const MovedFile& m : lists.moved) report.write(moved_line(lists, m));
  report.write("\nFiles changed:\n\n");
  for (size_t i = 0; i + 1 < changed.size(); i += 2) {
    report.write(fmtdata(report_formats.changed_old, changed[i]));
    report.write(fmtdata(report_formats.changed_new, changed[i + 1]));
    if (std::string lines = watched_lines_of(lists, i / 2); !lines.empty()) report.write(lines);
    if (std::string lines = judged(verdicts.changed, i / 2) + verdict_lines_of_pair(lists, i / 2);
        !lines.empty())
      report.write(lines);
  }
  for (size_t i = 0; i + 1 < dirs.changed.size(); i += 2) {
    report.write(fmtdata(report_formats.changed_old, dirs.changed[i]));
    report.write(fmtdata(report_formats.changed_new, dirs.changed[i + 1]));
    report.write(directory_lines_of(lists, i / 2));
  }
  if (!lists.grownList.empty()) {
    report.write("\n");
    report.write(grown_line(lists.grownList.size()));
  }
  if (verdicts.judged) {
    report.write("\n");
    report.write(summary_line(summarize_listed(lists)));
  }
}

void listnotverified(const std::vector<SkippedPath>& skipped, ReportFile& report) {
  if (!report.is_open()) return;
  bool heading = false;
  for (const SkippedPath& p : skipped) {
    if (p.kind != SkipKind::kNotWalked && p.kind != SkipKind::kNotChecksummed) continue;
    if (!heading) report.write("\nNot verified:\n\n");
    heading = true;
    report.write(skipped_line(p) + "\n");
  }
}

void listdupes_heading(ReportFile& report) {
  report.write("\nDuplicates:\n\n");
}

Status listdupes(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const std::vector<FileEntry>& duplicateList,
                 ReportFile& report) {
  for (const FileEntry& e : duplicateList) {
    platform.out(fmtdata(screen.duplicate, e));
    if (report.is_open()) report.write(fmtdata(report_formats.duplicate, e));
  }
  return report.close();
}

}  // namespace zantor

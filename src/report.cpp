#include "report.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>

#include "patmat.h"
#include "platform.h"
#include "version.h"

namespace zantor {

// --- Change detection ----------------------------------------------------------------------

namespace {

// The entry of `image` with the path of `key`, or null.
const FileEntry* find_entry(const Image& image, const FileEntry& key) {
  auto it = std::lower_bound(image.entries.begin(), image.entries.end(), key, compare_less);
  if (it == image.entries.end() || compare(*it, key) != 0) return nullptr;
  return &*it;
}

}  // namespace

Status findchanges(StandardStreams& platform, const Image& previous, const Image& current,
                   const std::vector<std::string>& excludeList, ChangeLists& lists) {
  platform.out("Comparing...\n");
  lists = ChangeLists();
  try {
    lists.deletedList.reserve(previous.entries.size());
    lists.changedList.reserve(2 * previous.entries.size());
    lists.addedList.reserve(current.entries.size());
  } catch (const std::bad_alloc&) {
    return error(ENOMEM, "on change list memory allocation");
  }
  // The reservations hold every record the passes can add, so no push_back allocates.
  for (const FileEntry& old_entry : previous.entries) {
    const FileEntry* new_entry = find_entry(current, old_entry);
    if (new_entry == nullptr) {
      if (!isvalid(old_entry.name, excludeList)) lists.deletedList.push_back(old_entry);
    } else if (entries_differ(old_entry, *new_entry) && !isvalid(old_entry.name, excludeList)) {
      lists.changedList.push_back(old_entry);
      lists.changedList.push_back(*new_entry);
    }
  }
  for (const FileEntry& new_entry : current.entries) {
    if (find_entry(previous, new_entry) == nullptr && !isvalid(new_entry.name, excludeList))
      lists.addedList.push_back(new_entry);
  }
  return Status::ok();
}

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

void listchanges(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const ChangeLists& lists, ReportFile& report) {
  const std::vector<FileEntry>& changed = lists.changedList;
  for (const FileEntry& e : lists.addedList) platform.out(fmtdata(screen.added, e));
  for (const FileEntry& e : lists.deletedList) platform.out(fmtdata(screen.deleted, e));
  for (size_t i = 0; i + 1 < changed.size(); i += 2) {
    platform.out(fmtdata(screen.changed_old, changed[i]));
    platform.out(fmtdata(screen.changed_new, changed[i + 1]));
  }

  if (!report.is_open()) return;
  report.write(std::string("ZANTOR ") + kVersion + " file change report\n\nFiles added:\n\n");
  for (const FileEntry& e : lists.addedList) report.write(fmtdata(report_formats.added, e));
  report.write("\nFiles deleted:\n\n");
  for (const FileEntry& e : lists.deletedList) report.write(fmtdata(report_formats.deleted, e));
  report.write("\nFiles changed:\n\n");
  for (size_t i = 0; i + 1 < changed.size(); i += 2) {
    report.write(fmtdata(report_formats.changed_old, changed[i]));
    report.write(fmtdata(report_formats.changed_new, changed[i + 1]));
  }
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

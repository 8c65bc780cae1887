#include "compare/report.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "codec/formats.h"
#include "core/time.h"
#include "core/version.h"
#include "platform/platform.h"
#include "text/patmat.h"

namespace zantor {

// --- Change detection ----------------------------------------------------------------------

namespace {

// The watched values of `image`, when it holds a table that matches its entries.
const WatchTable* watch_of(const Image& image) {
  const WatchTable& table = image.watch;
  if (table.empty() || table.size() != image.entries.size()) return nullptr;
  return &table;
}

// Starts `copy` with the words of `table` (none without one).
void start_copy(WatchTable& copy, const WatchTable* table) {
  copy.reset(table != nullptr ? table->words() : 0);
}

// Copies the record `values` to `copy`. The values were in a table of the same words,
// so they fit; only memory can fail, as std::bad_alloc.
void copy_record(WatchTable& copy, const Watched& values) {
  if (!copy.append(values)) throw std::bad_alloc();
}

// The words of `words` whose values differ between the stored record `old_record` of
// `previous` and record `j` of `current`. Most records of a run are as they were: when
// both tables have the same words, two records of the same bytes without pool values are
// equal without being decoded.
unsigned watched_differences(const WatchTable& previous, const unsigned char* old_record,
                             const WatchTable& current, size_t j, unsigned words) {
  const unsigned char* new_record = current.records().data() + j * current.record_size();
  if (previous.words() == current.words() && (old_record[0] & (kHaveTarget | kHaveLabel)) == 0 &&
      std::memcmp(old_record, new_record, previous.record_size()) == 0)
    return 0;
  return differing_watched(words, previous.decode(old_record), current.decode(new_record));
}

}  // namespace

ChangeFinder::ChangeFinder(const Image& current, const std::vector<std::string>& excludeList)
    : current_(current), excludeList_(excludeList) {}

void ChangeFinder::carry_into(Image& current, std::vector<size_t> unread) {
  carry_ = &current;
  unread_ = std::move(unread);
  unread_next_ = 0;
}

void ChangeFinder::carry(const FileEntry& old_entry, const unsigned char* old_record, size_t j) {
  while (unread_next_ < unread_.size() && unread_[unread_next_] < j) ++unread_next_;
  if (unread_next_ == unread_.size() || unread_[unread_next_] != j) return;
  ++unread_next_;  // once, whatever follows of the same path
  FileEntry& entry = carry_->entries[j];
  // Only where nothing the walk saw tells a change: the value was verified for contents
  // of this size, time and attributes.
  constexpr unsigned kSeen = kDiffersSize | kDiffersTime | kDiffersAttributes;
  if ((old_entry.attrib & ATTRIB_HAS_CRC) == 0 || (differing_fields(old_entry, entry) & kSeen) != 0)
    return;
  entry.crc = old_entry.crc;
  entry.attrib |= ATTRIB_HAS_CRC;
  const unsigned hashes = new_watch_ != nullptr ? new_watch_->words() & kWatchHashes : 0;
  if (hashes == 0 || old_record == nullptr || (old_watch_->words() & kWatchHashes) != hashes ||
      (old_record[0] & kHaveHash) == 0)
    return;
  // The hash is the last part of a record.
  const size_t n = hash_size(hashes);
  carry_->watch.set_hash(j, old_record + old_watch_->record_size() - n);
}

void ChangeFinder::start(size_t count) {
  lists_ = ChangeLists();
  next_ = cursor_ = 0;
  unread_next_ = 0;
  paired_ = nullptr;
  failed_ = ended_ = false;
  new_watch_ = watch_of(current_);
  // Only the words both images hold are compared: the first run that watches a word has
  // nothing to compare it with.
  words_ = old_watch_ != nullptr && new_watch_ != nullptr
               ? old_watch_->words() & new_watch_->words()
               : 0;
  WatchedLists& watched = lists_.watched;
  carried_ = CarriedEntries();
  try {
    start_copy(carried_.watch, new_watch_);
    // The reservations hold every entry the merge can list, so no push_back of an entry
    // allocates; watched records are copied only for listed entries, which few runs have.
    lists_.deletedList.reserve(count);
    lists_.changedList.reserve(2 * count);
    lists_.addedList.reserve(current_.entries.size());
    start_copy(watched.added, new_watch_);
    start_copy(watched.deleted, old_watch_);
    start_copy(watched.previous, old_watch_);
    start_copy(watched.current, new_watch_);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

bool ChangeFinder::take_entries(uint64_t count) {
  previous_ = nullptr;
  old_watch_ = nullptr;
  streaming_ = true;
  start(static_cast<size_t>(count));
  return true;
}

void ChangeFinder::entry(const FileEntry& entry) {
  if (failed_ || !streaming_) return;
  try {
    step(entry, nullptr);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

bool ChangeFinder::begin(const Image& previous) {
  // The entries came one at a time, and an image without extension has no records.
  if (streaming_) return false;
  previous_ = &previous;
  // A table of the previous image's words, its records to come (none kept yet) or
  // kept whole, one for each entry; a table that holds some other number is none.
  const WatchTable& old_table = previous.watch;
  old_watch_ = old_table.empty() ||
                       (old_table.size() != 0 && old_table.size() != previous.entries.size())
                   ? nullptr
                   : &old_table;
  start(previous.entries.size());
  return old_watch_ != nullptr;
}

void ChangeFinder::pass_current() {
  const FileEntry& entry = current_.entries[cursor_];
  // The previous entries are in order: one of an earlier path with this path is the one
  // just compared, which was paired with an entry of this path.
  const bool known = paired_ != nullptr && compare(*paired_, entry) == 0;
  if (!known && !isvalid(entry.name, excludeList_)) {
    lists_.addedList.push_back(entry);
    if (new_watch_ != nullptr) copy_record(lists_.watched.added, new_watch_->get(cursor_));
  }
  ++cursor_;
}

void ChangeFinder::step(const FileEntry& old_entry, const unsigned char* old_record) {
  ++next_;
  const std::vector<FileEntry>& new_entries = current_.entries;
  // The current entries of earlier paths; the cursor stays on one of this path, for the
  // previous entries of the same path that may follow.
  int order = 1;
  while (cursor_ < new_entries.size() && (order = compare(new_entries[cursor_], old_entry)) < 0)
    pass_current();
  if (cursor_ == new_entries.size()) order = 1;
  WatchedLists& watched = lists_.watched;
  if (order != 0) {
    paired_ = nullptr;
    // Not known to be gone: the walk could not look.
    if (unwalked_ != nullptr && unwalked_->holds(old_entry.name)) {
      carry(old_entry, old_record);
      return;
    }
    if (isvalid(old_entry.name, excludeList_)) return;
    FileEntry deleted = old_entry;
    // A name handed over for the call alone is kept with the lists.
    if (streaming_ && !lists_.names.add(old_entry.name, deleted.name)) throw std::bad_alloc();
    lists_.deletedList.push_back(deleted);
    if (old_record != nullptr) copy_record(watched.deleted, old_watch_->decode(old_record));
    return;
  }
  const size_t j = cursor_;
  if (carry_ != nullptr) carry(old_entry, old_record, j);
  const FileEntry& new_entry = new_entries[j];
  paired_ = &new_entry;
  const unsigned differ = words_ != 0 && old_record != nullptr
                              ? watched_differences(*old_watch_, old_record, *new_watch_, j, words_)
                              : 0;
  if ((differ == 0 && !entries_differ(old_entry, new_entry)) ||
      isvalid(old_entry.name, excludeList_))
    return;
  // The path is the current entry's, byte for byte: its name serves both.
  FileEntry changed = old_entry;
  changed.name = new_entry.name;
  lists_.changedList.push_back(changed);
  lists_.changedList.push_back(new_entry);
  if (old_record != nullptr) copy_record(watched.previous, old_watch_->decode(old_record));
  if (new_watch_ != nullptr) copy_record(watched.current, new_watch_->get(j));
  if (words_ != 0) watched.differs.push_back(static_cast<uint16_t>(differ));
}

void ChangeFinder::carry(const FileEntry& old_entry, const unsigned char* old_record) {
  FileEntry kept = old_entry;
  kept.scan_root = 0;
  kept.regular = kept.linked = false;
  if (!carried_.names.add(old_entry.name, kept.name)) throw std::bad_alloc();
  if (!carried_.watch.empty()) {
    Watched values;
    if (old_record != nullptr) {
      values = old_watch_->decode(old_record);
      // Only what the previous image held wholly is a value of the current words.
      const unsigned old_words = old_watch_->words();
      const unsigned new_words = carried_.watch.words();
      uint8_t kept_have = 0;
      if ((new_words & kWatchStatWords & ~old_words) == 0) kept_have |= kHaveStat;
      if (old_words & kWatchTarget) kept_have |= kHaveTarget;
      if (old_words & kWatchXattrs) kept_have |= kHaveXattrs | kHaveLabel | kHaveXattrError;
      if (hash_size(old_words) == hash_size(new_words)) kept_have |= kHaveHash;
      values.have &= kept_have;
    }
    copy_record(carried_.watch, values);
  }
  carried_.entries.push_back(kept);
}

void add_carried(Image& current, CarriedEntries carried) {
  if (carried.entries.empty()) return;
  const std::vector<FileEntry>& entries = current.entries;
  const bool watched = !current.watch.empty();
  std::vector<FileEntry> merged;
  merged.reserve(entries.size() + carried.entries.size());
  WatchTable table;
  table.reset(current.watch.words());
  if (watched) table.reserve(entries.size() + carried.entries.size());
  size_t from = 0;
  for (size_t k = 0; k <= carried.entries.size(); ++k) {
    // The current entries before the next one carried, then that one.
    const size_t to = k == carried.entries.size()
                          ? entries.size()
                          : static_cast<size_t>(
                                std::lower_bound(entries.begin() + static_cast<ptrdiff_t>(from),
                                                 entries.end(), carried.entries[k], compare_less) -
                                entries.begin());
    merged.insert(merged.end(), entries.begin() + static_cast<ptrdiff_t>(from),
                  entries.begin() + static_cast<ptrdiff_t>(to));
    if (watched && !table.append_from(current.watch, from, to)) throw std::bad_alloc();
    from = to;
    if (k == carried.entries.size()) break;
    merged.push_back(carried.entries[k]);
    if (watched && !table.append_from(carried.watch, k, k + 1)) throw std::bad_alloc();
  }
  current.entries = std::move(merged);
  if (watched) current.watch = std::move(table);
  current.names.adopt(std::move(carried.names));
}

void ChangeFinder::record(const unsigned char* bytes) {
  if (failed_ || previous_ == nullptr || next_ >= previous_->entries.size()) return;
  try {
    step(previous_->entries[next_], bytes);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

void ChangeFinder::end() {
  if (previous_ == nullptr && !streaming_) return;
  try {
    // The records of a table with words all came; without, each entry is compared now.
    if (previous_ != nullptr)
      while (!failed_ && next_ < previous_->entries.size()) step(previous_->entries[next_], nullptr);
    while (!failed_ && cursor_ < current_.entries.size()) pass_current();
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
  if (failed_) lists_ = ChangeLists();
  ended_ = true;
  streaming_ = false;
}

Status ChangeFinder::status() const {
  if (failed_) return error(ENOMEM, "on change list memory allocation");
  return Status::ok();
}

Status findchanges(StandardStreams& platform, ChangeFinder& finder, ChangeLists& lists) {
  platform.out("Comparing...\n");
  lists = ChangeLists();
  if (Status s = finder.status(); s.failed()) return s;
  lists = finder.take_lists();
  return Status::ok();
}

Status findchanges(StandardStreams& platform, const Image& previous, const Image& current,
                   const std::vector<std::string>& excludeList, ChangeLists& lists) {
  ChangeFinder finder(current, excludeList);
  if (finder.begin(previous)) {
    const WatchTable& table = previous.watch;
    for (size_t i = 0; i < table.size(); ++i)
      finder.record(table.records().data() + i * table.record_size());
  }
  finder.end();
  return findchanges(platform, finder, lists);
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

std::string watched_lines(unsigned differs, const Watched& previous, const Watched& current) {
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
      if (p.xattr_digest != c.xattr_digest) out.append("    xattrs changed\n");
      const std::string old_label = label_shown(p);
      const std::string new_label = label_shown(c);
      if ((p.have & kHaveLabel) != (c.have & kHaveLabel) || p.label != c.label)
        change_line(out, "selinux", old_label, new_label);
    }
  }
  if (differs & kWatchSha256) out.append("    sha256 changed\n");
  if (differs & kWatchSha512) out.append("    sha512 changed\n");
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

// The watched lines of changed pair `pair`, or nothing.
std::string watched_lines_of(const ChangeLists& lists, size_t pair) {
  const unsigned differs = lists.watched_differs(pair);
  if (differs == 0) return {};
  return watched_lines(differs, lists.watched.previous.get(pair), lists.watched.current.get(pair));
}

}  // namespace

void listchanges(StandardStreams& platform, const LineFormats& screen,
                 const LineFormats& report_formats, const ChangeLists& lists, ReportFile& report) {
  const std::vector<FileEntry>& changed = lists.changedList;
  for (const FileEntry& e : lists.addedList) platform.out(fmtdata(screen.added, e));
  for (const FileEntry& e : lists.deletedList) platform.out(fmtdata(screen.deleted, e));
  for (size_t i = 0; i + 1 < changed.size(); i += 2) {
    platform.out(fmtdata(screen.changed_old, changed[i]));
    platform.out(fmtdata(screen.changed_new, changed[i + 1]));
    if (std::string lines = watched_lines_of(lists, i / 2); !lines.empty()) platform.out(lines);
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
    if (std::string lines = watched_lines_of(lists, i / 2); !lines.empty()) report.write(lines);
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

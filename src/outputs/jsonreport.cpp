#include "outputs/jsonreport.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "codec/formats.h"
#include "codec/json.h"
#include "compare/dupes.h"
#include "core/time.h"
#include "outputs/replace.h"
#include "outputs/xattr_lines.h"
#include "platform/platform.h"
#include "scan/walk.h"
#include "text/display.h"

namespace zantor {

namespace {

// The document is handed on in pieces of about this size, so that a run over many files
// never holds all of it.
constexpr size_t kPiece = 64 * 1024;

// Builds the document and hands it on piece by piece; the first refusal stops it.
class Pieces {
 public:
  explicit Pieces(const std::function<int(std::string_view)>& sink) : sink_(sink) {}
  JsonWriter json;
  // Hands on what is written once it fills a piece. True while nothing was refused.
  bool pass() {
    if (error_ == 0 && json.text().size() >= kPiece) error_ = sink_(json.drain());
    return error_ == 0;
  }
  int error() const { return error_; }

 private:
  const std::function<int(std::string_view)>& sink_;
  int error_ = 0;
};

// An entry object; with the watched values of record `i` of `watched`, when given (ACL
// entries naming users and groups by `names`), and the verdicts of the added and deleted
// files, those of entry `i`, last: the KNOWN file that explains it, then the package's.
void entry(JsonWriter& json, const FileEntry& e, const WatchTable* watched = nullptr,
           size_t i = 0, const AccountNames* names = nullptr,
           const KnownVerdicts* known = nullptr, const ChangeVerdict* verdict = nullptr) {
  json.begin_object().key("path").string(e.name);
  write_entry_members(json, e);
  if (watched != nullptr) write_watched_record(json, *watched, i, names);
  if (known != nullptr) write_added_verdict_members(json, *known, i);
  write_verdict_members(json, verdict);
  json.end_object();
}

bool entries(Pieces& out, std::string_view name, const std::vector<FileEntry>* list,
             const WatchTable* watched = nullptr, const AccountNames* names = nullptr,
             const KnownVerdicts* known = nullptr,
             const std::vector<ChangeVerdict>* verdicts = nullptr) {
  out.json.key(name);
  if (list == nullptr) {
    out.json.null();
    return true;
  }
  out.json.begin_array();
  for (size_t i = 0; i < list->size(); ++i) {
    entry(out.json, (*list)[i], watched, i, names, known,
          verdicts ? verdict_at(*verdicts, i) : nullptr);
    if (!out.pass()) return false;
  }
  out.json.end_array();
  return true;
}

bool entries_not_moved(Pieces& out, std::string_view name, const std::vector<FileEntry>* list,
                       const WatchTable* watched, const ChangeLists* lists, bool added) {
  const AccountNames* names = lists != nullptr ? &lists->account_names : nullptr;
  const KnownVerdicts* known = lists != nullptr && added ? &lists->known : nullptr;
  const std::vector<ChangeVerdict>* verdicts =
      lists == nullptr ? nullptr : added ? &lists->verdicts.added : &lists->verdicts.deleted;
  if (list == nullptr || lists == nullptr || lists->moved.empty())
    return entries(out, name, list, watched, names, known, verdicts);
  out.json.key(name).begin_array();
  for (size_t i = 0; i < list->size(); ++i) {
    if (added ? lists->added_moved(i) : lists->deleted_moved(i)) continue;
    entry(out.json, (*list)[i], watched, i, names, known, verdict_at(*verdicts, i));
    if (!out.pass()) return false;
  }
  out.json.end_array();
  return true;
}

// "moved", only where moves were sought (both images hold the inode word).
bool moved(Pieces& out, const ChangeLists* lists) {
  if (lists == nullptr || !lists->moves_sought) return true;
  out.json.key("moved").begin_array();
  for (const MovedFile& m : lists->moved) {
    out.json.begin_object();
    write_moved_members(out.json, *lists, m);
    out.json.end_object();
    if (!out.pass()) return false;
  }
  out.json.end_array();
  return true;
}

bool changes(Pieces& out, const ChangeLists* lists) {
  JsonWriter& json = out.json;
  json.key("changed");
  if (lists == nullptr) {
    json.null();
    return true;
  }
  json.begin_array();
  const std::vector<FileEntry>& changed = lists->changedList;
  for (size_t i = 0; i + 1 < changed.size(); i += 2) {
    json.begin_object().key("path").string(changed[i].name);
    write_change_members(json, *lists, i / 2);
    write_verdict_members(json, verdict_at(lists->verdicts.changed, i / 2));
    json.end_object();
    if (!out.pass()) return false;
  }
  json.end_array();
  return true;
}

// "directories", only where both images hold the word dirs.
bool directories(Pieces& out, const ChangeLists* lists) {
  if (lists == nullptr || !lists->dirs.sought) return true;
  const DirectoryChanges& d = lists->dirs;
  JsonWriter& json = out.json;
  json.key("directories").begin_object();
  if (!entries(out, "added", &d.added, &d.added_watch, &lists->account_names) ||
      !entries(out, "deleted", &d.deleted, &d.deleted_watch, &lists->account_names))
    return false;
  json.key("changed").begin_array();
  for (size_t i = 0; i + 1 < d.changed.size(); i += 2) {
    json.begin_object().key("path").string(d.changed[i].name);
    write_directory_change_members(json, *lists, i / 2);
    json.end_object();
    if (!out.pass()) return false;
  }
  json.end_array().end_object();
  return true;
}

bool duplicates(Pieces& out, const std::vector<FileEntry>* dupes) {
  JsonWriter& json = out.json;
  json.key("duplicates");
  if (dupes == nullptr) {
    json.null();
    return true;
  }
  json.begin_array();
  for (size_t i = 0; i < dupes->size(); ++i) {
    if (starts_duplicate_group(*dupes, i)) {
      if (i > 0) json.end_array();
      json.begin_array();
    }
    entry(json, (*dupes)[i]);
    if (!out.pass()) return false;
  }
  if (!dupes->empty()) json.end_array();
  json.end_array();
  return true;
}

void skipped(JsonWriter& json, const std::vector<SkippedPath>* paths) {
  json.key("skipped").begin_array();
  if (paths != nullptr) {
    for (const SkippedPath& p : *paths) {
      json.begin_object().key("path").string(p.path);
      write_skipped_members(json, p);
      json.end_object();
    }
  }
  json.end_array();
}

// "pending": {"baseline_date", "count", "configuration_changed", "added", "deleted",
// "changed"}.
bool pending_member(Pieces& out, const Pending& pending) {
  JsonWriter& json = out.json;
  json.key("pending").begin_object();
  json.key("baseline_date").string(iso8601_from_seconds(pending.baselineTime));
  json.key("count").number(static_cast<int64_t>(pending.count()));
  json.key("configuration_changed").boolean(pending.configChanged);
  const ChangeLists& p = pending.lists;
  if (!entries(out, "added", &p.addedList, &p.watched.added, &p.account_names, &p.known,
               &p.verdicts.added) ||
      !entries(out, "deleted", &p.deletedList, &p.watched.deleted, &p.account_names, nullptr,
               &p.verdicts.deleted) ||
      !changes(out, &p))
    return false;
  json.end_object();
  return true;
}

}  // namespace

int write_pending_document(std::string_view configPath, std::string_view imagePath,
                           std::string_view baselinePath, const Pending& pending,
                           const std::function<int(std::string_view)>& sink) {
  Pieces out(sink);
  out.json.begin_object()
      .key("program")
      .string("zantor")
      .key("version")
      .string(kVersion)
      .key("configuration")
      .string(configPath)
      .key("image")
      .string(imagePath)
      .key("baseline")
      .string(baselinePath);
  if (!pending_member(out, pending)) return out.error();
  out.json.end_object();
  std::string rest = out.json.drain();
  rest += '\n';
  return sink(rest);
}

bool starts_duplicate_group(const std::vector<FileEntry>& dupes, size_t i) {
  return i == 0 || comparefname(dupes[i - 1], dupes[i]) != 0;
}

size_t duplicate_group_count(const std::vector<FileEntry>& dupes) {
  size_t groups = 0;
  for (size_t i = 0; i < dupes.size(); ++i)
    if (starts_duplicate_group(dupes, i)) ++groups;
  return groups;
}

void write_count_members(JsonWriter& json, const JsonOutcome& outcome) {
  const ChangeLists* lists = outcome.changes;
  const std::vector<FileEntry>* dupes = outcome.duplicates;
  // A count, or null for a list not made in this run.
  const auto count = [&json](std::string_view name, const void* list, size_t n) {
    json.key(name);
    if (list == nullptr)
      json.null();
    else
      json.number(static_cast<int64_t>(n));
  };
  // A moved file is counted as moved, not as added or deleted.
  const auto marked = [](const std::vector<bool>& marks) {
    return static_cast<size_t>(std::count(marks.begin(), marks.end(), true));
  };
  count("added", lists, lists ? lists->addedList.size() - marked(lists->moved_added) : 0);
  count("deleted", lists, lists ? lists->deletedList.size() - marked(lists->moved_deleted) : 0);
  count("changed", lists, lists ? lists->changedList.size() / 2 : 0);
  if (lists != nullptr && lists->moves_sought) count("moved", lists, lists->moved.size());
  if (lists != nullptr && lists->growing) count("grown", lists, lists->grownList.size());
  count("duplicates", dupes, dupes ? dupes->size() : 0);
  count("duplicate_groups", dupes, dupes ? duplicate_group_count(*dupes) : 0);
  json.key("skipped").number(
      static_cast<int64_t>(outcome.skipped != nullptr ? outcome.skipped->size() : 0));
}

void write_skipped_members(JsonWriter& json, const SkippedPath& skipped) {
  json.key("reason");
  switch (skipped.kind) {
    case SkipKind::kTooLong:
      json.string("path longer than 255 characters").key("error").null();
      return;
    case SkipKind::kScanUnreadable: json.string("SCAN directory cannot be read"); break;
    case SkipKind::kNotWalked: json.string("not walked"); break;
    case SkipKind::kNotChecksummed: json.string("not checksummed"); break;
  }
  json.key("error").string(skip_reason(skipped));
}

std::vector<std::string_view> changed_fields(const FileEntry& previous, const FileEntry& current) {
  const unsigned differ = differing_fields(previous, current);
  std::vector<std::string_view> fields;
  if (differ & kDiffersSize) fields.push_back("size");
  if (differ & kDiffersTime) fields.push_back("time");
  if (differ & kDiffersAttributes) fields.push_back("attributes");
  if (differ & kDiffersCrc) fields.push_back("crc");
  return fields;
}

std::vector<std::string_view> changed_fields(const FileEntry& previous, const FileEntry& current,
                                             unsigned watched) {
  std::vector<std::string_view> fields = changed_fields(previous, current);
  for (unsigned bit = 1; bit <= kWatchKnownWords; bit <<= 1) {
    if (!(watched & bit)) continue;
    const std::string_view word = watch_word_name(bit);
    if (std::find(fields.begin(), fields.end(), word) == fields.end()) fields.push_back(word);
  }
  return fields;
}

void write_verdict_members(JsonWriter& json, const ChangeVerdict* verdict) {
  if (verdict == nullptr) return;
  if (verdict->package != PackageVerdict::kNone) {
    json.key("package").begin_object().key("name").string(verdict->name).key("version");
    if (verdict->package == PackageVerdict::kRemoved)
      json.null();
    else
      json.string(verdict->version);
    json.key("verdict").string(package_verdict_word(verdict->package)).end_object();
  }
  if (verdict->database_edited) json.key("package_database_edited").boolean(true);
}

void write_verdict_summary(JsonWriter& json, const ChangeLists* lists) {
  if (lists == nullptr || !lists->verdicts.judged) return;
  const VerdictSummary summary = summarize_listed(*lists);
  json.key("verdicts")
      .begin_object()
      .key("changes")
      .number(static_cast<int64_t>(summary.changes))
      .key("as_shipped")
      .number(static_cast<int64_t>(summary.shipped))
      .key("known")
      .number(static_cast<int64_t>(summary.known))
      .key("unexplained")
      .number(static_cast<int64_t>(summary.unexplained))
      .end_object();
}

void write_watched_record(JsonWriter& json, const WatchTable& table, size_t i,
                          const AccountNames* names) {
  if (table.empty() || i >= table.size()) return;
  const Watched v = table.get(i);
  write_watched_members(json, table.words(), v);
  write_detail_members(json, table.words(), v, names);
}

void write_moved_members(JsonWriter& json, const ChangeLists& lists, const MovedFile& moved) {
  const FileEntry& from = lists.moved_from(moved);
  const FileEntry& to = lists.moved_to(moved);
  json.key("from").string(from.name);
  json.key("to").string(to.name);
  write_entry_members(json, to);
  write_watched_record(json, lists.moved_to_watched(moved), moved.to, &lists.account_names);
}

void write_directory_change_members(JsonWriter& json, const ChangeLists& lists, size_t pair) {
  const DirectoryChanges& d = lists.dirs;
  json.key("differs").begin_array();
  for (unsigned bit = 1; bit <= kWatchKnownWords; bit <<= 1)
    if ((d.differs[pair] & bit) && !watch_word_name(bit).empty()) json.string(watch_word_name(bit));
  json.end_array().key("previous");
  entry(json, d.changed[2 * pair], &d.previous_watch, pair, &lists.account_names);
  json.key("current");
  entry(json, d.changed[2 * pair + 1], &d.current_watch, pair, &lists.account_names);
}

void write_change_members(JsonWriter& json, const ChangeLists& lists, size_t pair) {
  const FileEntry& previous = lists.changedList[2 * pair];
  const FileEntry& current = lists.changedList[2 * pair + 1];
  json.key("differs").begin_array();
  for (std::string_view field : changed_fields(previous, current, lists.watched_differs(pair)))
    json.string(field);
  json.end_array();
  if (const uint32_t old_part = lists.rewritten_bytes(pair); old_part != 0)
    json.key("rewritten").number(static_cast<int64_t>(old_part));
  json.key("previous");
  entry(json, previous, &lists.watched.previous, pair, &lists.account_names);
  json.key("current");
  entry(json, current, &lists.watched.current, pair, &lists.account_names);
  if (const std::string* file = lists.known.of_changed(pair)) json.key("known").string(*file);
}

void write_added_verdict_members(JsonWriter& json, const KnownVerdicts& known, size_t i) {
  if (const std::string* file = known.of_added(i)) json.key("known").string(*file);
}

int write_json_document(const JsonOutcome& outcome, std::string_view host, int64_t end,
                        const std::function<int(std::string_view)>& sink) {
  Pieces out(sink);
  JsonWriter& json = out.json;
  const ChangeLists* lists = outcome.changes;
  const std::vector<FileEntry>* dupes = outcome.duplicates;

  json.begin_object()
      .key("program")
      .string("zantor")
      .key("version")
      .string(kVersion)
      .key("start")
      .string(iso8601_from_seconds(outcome.start))
      .key("end")
      .string(iso8601_from_seconds(end))
      .key("host");
  if (host.empty())
    json.null();
  else
    json.string(host);
  json.key("configuration")
      .string(outcome.configPath)
      .key("image")
      .string(outcome.imagePath)
      .key("first_run")
      .boolean(lists == nullptr)
      .key("files_scanned")
      .number(static_cast<int64_t>(outcome.filesScanned));

  json.key("counts").begin_object();
  write_count_members(json, outcome);
  json.end_object();
  write_verdict_summary(json, lists);

  if (!entries_not_moved(out, "added", lists ? &lists->addedList : nullptr,
                         lists ? &lists->watched.added : nullptr, lists, true) ||
      !entries_not_moved(out, "deleted", lists ? &lists->deletedList : nullptr,
                         lists ? &lists->watched.deleted : nullptr, lists, false) ||
      !moved(out, lists) || !changes(out, lists) ||
      (lists != nullptr && lists->growing && !entries(out, "grown", &lists->grownList)) ||
      !directories(out, lists) || !duplicates(out, dupes))
    return out.error();
  skipped(json, outcome.skipped);
  if (outcome.pending != nullptr && !pending_member(out, *outcome.pending)) return out.error();
  json.end_object();
  std::string rest = json.drain();
  rest += '\n';
  return sink(rest);
}

Status writejsonreport(ReportTargets& targets, OwnFiles& files, ProcessFacts& facts,
                       WallClock& clock, StandardStreams& streams, const std::string& path,
                       const JsonOutcome& outcome) {
  const std::string dir = directory_of(path);
  const OutputTexts texts{"JSONREPORT", shown(path), "on JSON report writing " + shown(path),
                          "on JSON report directory flush " + shown(dir.empty() ? "./" : dir),
                          "on JSON report renaming " + shown(path)};
  OutputTarget there;
  if (Status s = look_before_writing(targets, path, texts, there); s.failed()) return s;
  const std::string host = facts.host_name();

  if (there.kind == FileKind::kOther) {
    // A FIFO, a device, or a link (/dev/stdout): written where it leads, never replaced
    // by a file. What the run printed goes first, wherever both end up.
    streams.flush_out();
    int err = 0;
    std::unique_ptr<OutputFile> file = targets.open_in_place(path, err);
    if (!file) return error(err, texts.writing);
    err = write_json_document(outcome, host, clock.now_utc(),
                              [&file](std::string_view piece) { return file->write(piece); });
    const int close_err = file->close();
    if (err == 0) err = close_err;
    return err == 0 ? Status::ok() : error(err, texts.writing);
  }

  // A regular file or nothing: a new file beside it, complete on the disk before it takes
  // the name in one step, so that a reader finds the old document or the whole new one.
  // It gets the permissions of the file it replaces, set as it is made.
  return replace_output(files, path, there.permissions, texts, [&](OutputFile& file) {
    return write_json_document(outcome, host, clock.now_utc(),
                               [&file](std::string_view piece) { return file.write(piece); });
  });
}

}  // namespace zantor

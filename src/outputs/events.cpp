#include "outputs/events.h"

#include "codec/json.h"
#include "core/changes.h"
#include "core/time.h"
#include "core/version.h"
#include "outputs/jsonreport.h"
#include "scan/walk.h"
#include "text/display.h"

namespace zantor {

namespace {

// Builds the events one after another, each handed on as soon as it is whole.
class EventMaker {
 public:
  EventMaker(const JsonOutcome& outcome, std::string_view run, std::string_view host,
             WallClock& clock, const std::function<Status(std::string_view, EventKind)>& deliver)
      : outcome_(outcome), run_(run), host_(host), clock_(clock), deliver_(deliver) {}

  Status all(int status) {
    const ChangeLists* lists = outcome_.changes;
    const std::vector<FileEntry>* dupes = outcome_.duplicates;

    begin("start", iso8601_from_seconds(outcome_.start))
        .key("program")
        .string("zantor")
        .key("version")
        .string(kVersion)
        .key("configuration")
        .string(outcome_.configPath);
    if (Status s = end(EventKind::kStart); s.failed()) return s;

    if (lists != nullptr) {
      for (size_t i = 0; i < lists->addedList.size(); ++i) {
        if (lists->added_moved(i)) continue;
        if (Status s = entry("added", EventKind::kAdded, lists->addedList[i], lists->watched.added,
                             i, &lists->known);
            s.failed())
          return s;
      }
      for (size_t i = 0; i < lists->deletedList.size(); ++i) {
        if (lists->deleted_moved(i)) continue;
        if (Status s = entry("deleted", EventKind::kDeleted, lists->deletedList[i],
                             lists->watched.deleted, i);
            s.failed())
          return s;
      }
      for (const MovedFile& m : lists->moved)
        if (Status s = moved(*lists, m); s.failed()) return s;
      for (size_t pair = 0; 2 * pair + 1 < lists->changedList.size(); ++pair)
        if (Status s = change(*lists, pair); s.failed()) return s;
      if (Status s = directories(*lists); s.failed()) return s;
    }

    if (dupes != nullptr) {
      int64_t group = 0;
      for (size_t i = 0; i < dupes->size(); ++i) {
        if (starts_duplicate_group(*dupes, i)) ++group;
        begin("duplicate", now()).key("group").number(group);
        file_members((*dupes)[i]);
        if (Status s = end(EventKind::kDuplicate); s.failed()) return s;
      }
    }

    if (outcome_.skipped != nullptr) {
      for (const SkippedPath& p : *outcome_.skipped) {
        begin("skipped", now());
        path(p.path);
        write_skipped_members(json_, p);
        if (Status s = end(EventKind::kSkipped); s.failed()) return s;
      }
    }

    begin("end", now())
        .key("first_run")
        .boolean(lists == nullptr)
        .key("files_scanned")
        .number(static_cast<int64_t>(outcome_.filesScanned));
    write_count_members(json_, outcome_);
    if (outcome_.pending != nullptr)
      json_.key("pending").number(static_cast<int64_t>(outcome_.pending->count()));
    json_.key("status").number(status);
    return end(EventKind::kEnd);
  }

 private:
  // The members every event begins with. Those after "event" are the same for every
  // event of one second, and written once for them.
  JsonWriter& begin(std::string_view event, const std::string& time) {
    if (time != head_time_ || head_.empty()) {
      JsonWriter head;
      head.begin_object().key("run").string(run_).key("host");
      if (host_.empty())
        head.null();
      else
        head.string(host_);
      head.key("event_time").string(time).key("image").string(outcome_.imagePath);
      head_ = head.take().substr(1);  // without the brace
      head_time_ = time;
    }
    return json_.begin_object().key("event").string(event).members(head_);
  }

  Status end(EventKind kind) {
    json_.end_object();
    Status s = deliver_(json_.text(), kind);
    json_.clear();  // the next event is written where this one was
    return s;
  }

  // The time now, written once per second however many events it stamps.
  const std::string& now() {
    const int64_t t = clock_.now_utc();
    if (t != stamped_ || time_.empty()) {
      stamped_ = t;
      time_ = iso8601_from_seconds(t);
    }
    return time_;
  }

  // "path", and its bytes in base64 when they are not UTF-8 text.
  void path(std::string_view bytes) {
    json_.key("path").string(bytes);
    if (!is_utf8_text(bytes)) json_.key("path_base64").string(base64(bytes));
  }

  // A file's members, flat: "path" (and "path_base64"), "size", "time", "attributes", "crc".
  void file_members(const FileEntry& e) {
    path(e.name);
    write_entry_members(json_, e);
  }

  Status entry(std::string_view event, EventKind kind, const FileEntry& e,
               const WatchTable& watched, size_t i, const KnownVerdicts* known = nullptr) {
    begin(event, now());
    file_members(e);
    write_watched_record(json_, watched, i,
                         outcome_.changes != nullptr ? &outcome_.changes->account_names : nullptr);
    if (known != nullptr) write_added_verdict_members(json_, *known, i);
    return end(kind);
  }

  // A moved file, as zantor --follow tells one: "path" the new name, "from" the old one
  // (with "from_base64" where it is not UTF-8 text), then the members of its entry under
  // the new name.
  Status moved(const ChangeLists& lists, const MovedFile& m) {
    begin("moved", now());
    const FileEntry& to = lists.moved_to(m);
    const std::string_view from = lists.moved_from(m).name;
    path(to.name);
    json_.key("from").string(from);
    if (!is_utf8_text(from)) json_.key("from_base64").string(base64(from));
    write_entry_members(json_, to);
    write_watched_record(json_, lists.moved_to_watched(m), m.to, &lists.account_names);
    return end(EventKind::kMoved);
  }

  Status change(const ChangeLists& lists, size_t pair) {
    begin("changed", now());
    path(lists.changedList[2 * pair].name);
    write_change_members(json_, lists, pair);
    return end(EventKind::kChanged);
  }

  // The directories (dirs) as files are: "added", "deleted" and "changed" events, their
  // paths ending in the separator.
  Status directories(const ChangeLists& lists) {
    const DirectoryChanges& d = lists.dirs;
    for (size_t i = 0; i < d.added.size(); ++i)
      if (Status s = entry("added", EventKind::kAdded, d.added[i], d.added_watch, i); s.failed())
        return s;
    for (size_t i = 0; i < d.deleted.size(); ++i)
      if (Status s = entry("deleted", EventKind::kDeleted, d.deleted[i], d.deleted_watch, i);
          s.failed())
        return s;
    for (size_t pair = 0; 2 * pair + 1 < d.changed.size(); ++pair) {
      begin("changed", now());
      path(d.changed[2 * pair].name);
      write_directory_change_members(json_, lists, pair);
      if (Status s = end(EventKind::kChanged); s.failed()) return s;
    }
    return Status::ok();
  }

  const JsonOutcome& outcome_;
  std::string_view run_;
  std::string_view host_;
  WallClock& clock_;
  const std::function<Status(std::string_view, EventKind)>& deliver_;
  JsonWriter json_;
  int64_t stamped_ = 0;
  std::string time_;
  std::string head_;       // "run" to "image", as JSON
  std::string head_time_;  // the "event_time" in head_
};

class EventLog final : public EventDestination {
 public:
  EventLog(ReportTargets& platform, std::string path)
      : platform_(platform), path_(std::move(path)) {}

  Status deliver(std::string_view event, EventKind) override {
    if (!file_) {
      int err = 0;
      file_ = platform_.open_append(path_, err);
      if (!file_) return failure(err);
      batch_.reserve(kWholeWriteBytes);
    }
    // Whole lines only: the batch goes before a line that would take it past the bound,
    // and a line longer than the bound goes alone.
    if (!batch_.empty() && batch_.size() + event.size() + 1 > kWholeWriteBytes)
      if (Status s = flush(); s.failed()) return s;
    batch_.append(event);
    batch_ += '\n';
    if (batch_.size() >= kWholeWriteBytes) return flush();
    return Status::ok();
  }

  Status finish() override {
    if (!file_) return Status::ok();
    if (Status s = flush(); s.failed()) return s;
    const int err = file_->close();
    file_.reset();
    return err == 0 ? Status::ok() : failure(err);
  }

 private:
  Status failure(int err) { return error(err, "on event log writing " + shown(path_)); }

  Status flush() {
    if (batch_.empty()) return Status::ok();
    const int err = file_->write(batch_);
    batch_.clear();
    return err == 0 ? Status::ok() : failure(err);
  }

  ReportTargets& platform_;
  std::string path_;
  std::unique_ptr<OutputFile> file_;
  // Whole lines with their newlines, not yet written: handed over in one write when the
  // next line would take them past kWholeWriteBytes, and at the end.
  std::string batch_;
};

}  // namespace

Status make_events(const JsonOutcome& outcome, std::string_view run, std::string_view host,
                   int status, WallClock& clock,
                   const std::function<Status(std::string_view, EventKind)>& deliver) {
  return EventMaker(outcome, run, host, clock, deliver).all(status);
}

std::unique_ptr<EventDestination> event_log(ReportTargets& platform, std::string path) {
  return std::make_unique<EventLog>(platform, std::move(path));
}

Status send_events(ProcessFacts& facts, WallClock& clock, const JsonOutcome& outcome, int status,
                   std::span<const std::unique_ptr<EventDestination>> destinations) {
  if (destinations.empty()) return Status::ok();
  std::string run;
  if (int err = facts.random_id(run); err != 0) return error(err, "on run identifier creation");
  const std::string host = facts.host_name();
  if (Status s = make_events(outcome, run, host, status, clock,
                             [&](std::string_view event, EventKind kind) {
                               for (const auto& d : destinations)
                                 if (Status r = d->deliver(event, kind); r.failed()) return r;
                               return Status::ok();
                             });
      s.failed())
    return s;
  for (const auto& d : destinations)
    if (Status s = d->finish(); s.failed()) return s;
  return Status::ok();
}

Status send_accepted_event(ProcessFacts& facts, WallClock& clock, const AcceptedOutcome& outcome,
                           std::span<const std::unique_ptr<EventDestination>> destinations) {
  if (destinations.empty()) return Status::ok();
  std::string run;
  if (int err = facts.random_id(run); err != 0) return error(err, "on run identifier creation");
  const std::string host = facts.host_name();
  JsonWriter json;
  json.begin_object().key("event").string("accepted").key("run").string(run).key("host");
  if (host.empty())
    json.null();
  else
    json.string(host);
  json.key("event_time")
      .string(iso8601_from_seconds(clock.now_utc()))
      .key("image")
      .string(outcome.imagePath)
      .key("configuration")
      .string(outcome.configPath)
      .key("baseline")
      .string(outcome.baselinePath)
      .key("user")
      .string(outcome.user)
      .key("count")
      .number(static_cast<int64_t>(outcome.paths ? outcome.paths->size() : 0))
      .key("configuration_accepted")
      .boolean(outcome.configAccepted)
      .key("paths")
      .begin_array();
  if (outcome.paths != nullptr)
    for (std::string_view p : *outcome.paths) json.string(p);
  json.end_array().end_object();
  const std::string event = json.take();
  for (const auto& d : destinations)
    if (Status s = d->deliver(event, EventKind::kAccepted); s.failed()) return s;
  for (const auto& d : destinations)
    if (Status s = d->finish(); s.failed()) return s;
  return Status::ok();
}

}  // namespace zantor

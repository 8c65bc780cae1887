#include "follow/follower.h"

#include <cstring>

#include "codec/json.h"
#include "core/time.h"
#include "scan/walk.h"
#include "text/display.h"
#include "text/patmat.h"

namespace zantor {

namespace {

// How long one wait for changes lasts at most: the coalescer's memory is trimmed, and a
// stop looked at, at least this often.
constexpr unsigned kWaitMs = 1000;

const char* kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kCreated: return "created";
    case ChangeKind::kModified: return "modified";
    case ChangeKind::kDeleted: return "deleted";
    case ChangeKind::kMoved: return "moved";
    case ChangeKind::kAttributes: return "attributes";
    case ChangeKind::kOverflow:
    case ChangeKind::kLost: return "overflow";
  }
  return "overflow";
}

JsonWriter& begin(JsonWriter& json, std::string_view event, const FollowHead& head,
                  const std::string& time) {
  json.begin_object().key("event").string(event).key("run").string(head.run).key("host");
  if (head.host.empty())
    json.null();
  else
    json.string(head.host);
  return json.key("event_time").string(time).key("image").string(head.image);
}

void path_member(JsonWriter& json, std::string_view key, std::string_view bytes) {
  json.key(key).string(bytes);
  if (!is_utf8_text(bytes)) json.key(std::string(key) + "_base64").string(base64(bytes));
}

}  // namespace

bool follow_keeps(const RunSettings& settings, std::string_view path, bool directory) {
  bool below = false;
  for (const IncludeEntry& scan : settings.includeList) {
    const std::string& top = scan.directory;
    if (path.size() <= top.size() || !path.starts_with(top)) continue;
    std::string_view rest = path.substr(top.size());
    bool entered = true;
    size_t slash;
    while ((slash = rest.find(kSeparator)) != std::string_view::npos) {
      const std::string_view name = rest.substr(0, slash);
      if (name.empty() || (name[0] == '.' && !settings.walkAll)) {
        entered = false;
        break;
      }
      rest.remove_prefix(slash + 1);
    }
    if (!entered || rest.empty()) continue;
    if (directory ? (rest[0] != '.' || settings.walkAll) : scan_name_matches(rest, scan.pattern)) {
      below = true;
      break;
    }
  }
  if (!below) return false;
  if (!directory) return !isvalid(path, settings.excludeList);
  std::string with_separator(path);
  with_separator += kSeparator;
  return !isvalid(with_separator, settings.excludeList);
}

bool keep_change(const RunSettings& settings, Change& change) {
  if (change.kind == ChangeKind::kOverflow || change.kind == ChangeKind::kLost) return true;
  if (change.kind != ChangeKind::kMoved) return follow_keeps(settings, change.path, change.directory);
  const bool to = follow_keeps(settings, change.path, change.directory);
  const bool from = follow_keeps(settings, change.from, change.directory);
  if (to && from) return true;
  if (!to && !from) return false;
  if (to) {
    change.kind = ChangeKind::kCreated;
  } else {
    change.kind = ChangeKind::kDeleted;
    change.path = std::move(change.from);
  }
  change.from.clear();
  return true;
}

bool Coalescer::repeat(ChangeKind kind, std::string_view path, uint64_t now_ms) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(kind)));
  key.append(path);
  auto it = first_.find(key);
  if (it != first_.end()) {
    if (now_ms - it->second < window_ms_) return true;
    it->second = now_ms;
    return false;
  }
  if (first_.size() >= capacity_) {
    std::erase_if(first_, [&](const auto& kv) { return now_ms - kv.second >= window_ms_; });
    if (first_.size() >= capacity_) first_.clear();
  }
  first_.emplace(std::move(key), now_ms);
  return false;
}

EventKind change_event_kind(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kCreated: return EventKind::kCreated;
    case ChangeKind::kModified: return EventKind::kModified;
    case ChangeKind::kDeleted: return EventKind::kDeleted;
    case ChangeKind::kMoved: return EventKind::kMoved;
    case ChangeKind::kAttributes: return EventKind::kAttributes;
    case ChangeKind::kOverflow:
    case ChangeKind::kLost: return EventKind::kOverflow;
  }
  return EventKind::kOverflow;
}

std::string change_event(const FollowHead& head, const std::string& time, const Change& change) {
  JsonWriter json;
  begin(json, kind_name(change.kind), head, time);
  path_member(json, "path", change.path);
  if (change.kind == ChangeKind::kMoved) path_member(json, "from", change.from);
  json.key("directory").boolean(change.directory);
  const ChangeProcess& p = change.process;
  if (p.known != ChangeProcess::Known::kNone) {
    json.key("pid").number(p.pid);
    if (p.known == ChangeProcess::Known::kExited) {
      json.key("exited").boolean(true);
    } else {
      json.key("uid").number(p.uid).key("user");
      if (p.user.empty())
        json.null();
      else
        json.string(p.user);
      if (p.exe.empty())  // a process ending, whose program is no longer named
        json.key("exe").null();
      else
        path_member(json, "exe", p.exe);
      json.key("comm").string(p.comm);
    }
  }
  json.end_object();
  return json.take();
}

std::string follow_event(const FollowHead& head, const std::string& time,
                         const FollowedTree& tree) {
  JsonWriter json;
  begin(json, "follow", head, time).key("tree").string(tree.directory).key("way");
  if (tree.way == FollowWay::kFilesystemMark) {
    json.string("filesystem").key("reason").null();
  } else {
    json.string("directories").key("reason").string(tree.reason);
    json.key("watched").unsigned_number(tree.watched);
    json.key("unwatched").unsigned_number(tree.unwatched);
  }
  json.end_object();
  return json.take();
}

std::string overflow_event(const FollowHead& head, const std::string& time, std::string_view tree,
                           std::string_view reason) {
  JsonWriter json;
  begin(json, "overflow", head, time).key("tree");
  if (tree.empty())
    json.null();
  else
    json.string(tree);
  json.key("reason").string(reason).end_object();
  return json.take();
}

namespace {

class Follower {
 public:
  Follower(FollowWorld& world, const RunSettings& settings) : world_(world), settings_(settings) {}

  Status run(const RunPaths& paths, bool directory_watches) {
    if (int err = world_.facts.random_id(head_.run); err != 0)
      return error(err, "on run identifier creation");
    head_.host = world_.facts.host_name();
    head_.image = paths.imagePath;

    std::vector<std::string> dirs;
    for (const IncludeEntry& scan : settings_.includeList) dirs.push_back(scan.directory);
    FollowOptions options;
    options.directory_watches = directory_watches;
    options.walk_all = settings_.walkAll;
    int err = 0;
    stream_ = world_.sources.follow_changes(dirs, options, err);
    if (!stream_) return error(err, "on following " + shown(dirs.empty() ? "" : dirs.front()));

    for (const FollowedTree& tree : stream_->trees()) {
      if (tree.way == FollowWay::kFilesystemMark) {
        say("Following " + shown(tree.directory) + " (its whole file system marked).\n");
      } else {
        std::string text = "Following " + shown(tree.directory) + " by " +
                           std::to_string(tree.watched) + " directory watches: " + tree.reason +
                           "; no process is named.";
        if (tree.unwatched > 0)
          text += " " + std::to_string(tree.unwatched) +
                  " directories are not watched: the limit of watches is reached.";
        say(text + "\n");
      }
      queue(follow_event(head_, now(), tree), EventKind::kFollow);
    }
    if (Status s = deliver(); s.failed()) return s;

    std::vector<Change> changes;
    for (;;) {
      changes.clear();
      bool stop = false;
      if (int e = stream_->next(kWaitMs, changes, stop); e != 0)
        return error(e, "on change reading");
      bool lost = false;
      const uint64_t ms = world_.clock.steady_ms();
      for (Change& c : changes) {
        if (c.kind == ChangeKind::kOverflow || c.kind == ChangeKind::kLost) {
          if (lost) continue;  // one full check for all lost at once
          lost = true;
          const bool queue_full = c.kind == ChangeKind::kOverflow;
          const std::string reason = queue_full ? "the queue of changes overflowed"
                                                : "the tree is no longer followed";
          say("Changes were lost (" + reason + "); a full check run follows.\n");
          queue(overflow_event(head_, now(), queue_full ? "" : c.path, reason),
                EventKind::kOverflow);
          continue;
        }
        if (!keep_change(settings_, c)) continue;
        if (!settings_.eventLog.empty() && c.path == settings_.eventLog) continue;
        if (coalescer_.repeat(c.kind, c.path, ms)) continue;
        queue(change_event(head_, now(), c), change_event_kind(c.kind));
      }
      if (Status s = deliver(); s.failed()) return s;
      if (lost) {
        world_.streams.flush_out();
        const int status = world_.full_check();
        say("\nThe full check run ended with status " + std::to_string(status) + ".\n");
      }
      if (stop) break;
    }
    say("Following ended.\n");
    return Status::ok();
  }

 private:
  void say(const std::string& text) {
    world_.streams.out(text);
    world_.streams.flush_out();
  }

  const std::string& now() {
    const int64_t t = world_.clock.now_utc();
    if (t != stamped_ || time_.empty()) {
      stamped_ = t;
      time_ = iso8601_from_seconds(t);
    }
    return time_;
  }

  void queue(std::string event, EventKind kind) { pending_.emplace_back(std::move(event), kind); }

  Status deliver() {
    if (pending_.empty()) return Status::ok();
    auto destinations = world_.destinations();
    for (const auto& [event, kind] : pending_)
      for (const auto& d : destinations)
        if (Status s = d->deliver(event, kind); s.failed()) return s;
    pending_.clear();
    for (const auto& d : destinations)
      if (Status s = d->finish(); s.failed()) return s;
    return Status::ok();
  }

  FollowWorld& world_;
  const RunSettings& settings_;
  FollowHead head_;
  std::unique_ptr<ChangeStream> stream_;
  Coalescer coalescer_;
  std::vector<std::pair<std::string, EventKind>> pending_;
  int64_t stamped_ = 0;
  std::string time_;
};

}  // namespace

Status follow(FollowWorld& world, const RunSettings& settings, const RunPaths& paths,
              bool directory_watches) {
  return Follower(world, settings).run(paths, directory_watches);
}

}  // namespace zantor

// zantor --follow: every change below the SCAN trees as it is made, with the process and
// the user that made it, sent to the run's destinations (EVENTLOG, SYSLOG) as events of
// their own, until SIGTERM or SIGINT. The nightly run stays the guarantee: where changes
// were lost (the kernel's queue overflowed, a tree's watch went), the follower says so and
// starts a full check run at once.
//
// The events begin with the members of every event ("event", "run": the follower's own
// identifier, "host", "event_time", "image") and go on with those of their kind:
//   created, modified, deleted, attributes
//              "path", ["path_base64"], "directory" (whether the name is a directory's),
//              then the process
//   moved      "path" (the new path), ["path_base64"], "from" (the old one),
//              ["from_base64"], "directory", then the process
//   follow     "tree" (the SCAN directory), "way" ("filesystem" or "directories"),
//              "reason" (why its file system took no mark; null), and for "directories"
//              "watched" and "unwatched" (directories left out at the bound on watches)
//   overflow   "tree" (the tree no longer followed; null when the kernel's queue
//              overflowed), "reason"
// The process, where the kernel names one: "pid", "uid", "user" (null when the uid has no
// name), "exe", "comm"; or "pid" and "exited": true when it was gone before it could be
// read (never the facts of another process that took its identifier).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/settings.h"
#include "core/status.h"
#include "outputs/events.h"
#include "platform/platform.h"

namespace zantor {

// Repeats of one kind of change to one path within this many milliseconds of the first
// are that one event.
inline constexpr uint64_t kCoalesceMs = 200;

// Whether a change at `path` is one the run would look at: below a SCAN directory,
// through directories the walk enters (no dot-directory, unless WALKALL), a file whose
// name matches that SCAN line's pattern or a directory the walk would enter, and no
// EXCLUDE pattern matching the path (a directory's with its trailing separator).
bool follow_keeps(const RunSettings& settings, std::string_view path, bool directory);

// The changes to hand on, out of those the kernel gave: a move with one end outside the
// trees becomes a creation or a deletion of the other.
bool keep_change(const RunSettings& settings, Change& change);

// Tells the repeats of one kind of change to one path within kCoalesceMs of the first.
// Holds at most `capacity` paths: beyond, those older than the window are forgotten, and
// if all are recent, all are.
class Coalescer {
 public:
  explicit Coalescer(uint64_t window_ms = kCoalesceMs, size_t capacity = 65536)
      : window_ms_(window_ms), capacity_(capacity) {}
  // True when the change repeats one handed on within the window: it is dropped.
  bool repeat(ChangeKind kind, std::string_view path, uint64_t now_ms);
  size_t size() const { return first_.size(); }

 private:
  uint64_t window_ms_;
  size_t capacity_;
  std::unordered_map<std::string, uint64_t> first_;  // kind and path: when handed on
};

// The members every event of the follower begins with.
struct FollowHead {
  std::string run;
  std::string host;  // empty: null
  std::string image;
};

// The JSON of one change's event, and its kind for the destinations.
std::string change_event(const FollowHead& head, const std::string& time, const Change& change);
EventKind change_event_kind(ChangeKind kind);
// The "follow" event of one tree.
std::string follow_event(const FollowHead& head, const std::string& time,
                         const FollowedTree& tree);
// The "overflow" event: `tree` empty for the kernel's queue.
std::string overflow_event(const FollowHead& head, const std::string& time, std::string_view tree,
                           std::string_view reason);

// What the follower needs besides the settings.
struct FollowWorld {
  ChangeSources& sources;
  WallClock& clock;
  StandardStreams& streams;
  ProcessFacts& facts;
  // Fresh destinations for each handful of events (each finished after it).
  std::function<std::vector<std::unique_ptr<EventDestination>>()> destinations;
  // The full check run, as a timer starts it: its exit status.
  std::function<int()> full_check;
};

// Follows the SCAN trees of `settings` until SIGTERM or SIGINT (ok), or until a change
// cannot be read or an event cannot be delivered (that failure). `directory_watches`:
// no filesystem mark is asked for.
Status follow(FollowWorld& world, const RunSettings& settings, const RunPaths& paths,
              bool directory_watches);

}  // namespace zantor

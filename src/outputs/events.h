// The run's events: its outcome as one flat JSON object per event ("start", "added",
// "deleted", "changed", "duplicate", "skipped", "end"), for log pipelines. The run hands
// each event, in order, to every destination the configuration names (EVENTLOG, SYSLOG)
// as the step before the commit; a destination that cannot take one ends the run, and
// the image stays as it was: the next run sends the same changes again, under a new
// "run" (at least once). Their schema is schema/zantor-event.schema.json.
//
// Every event begins with these members:
//   "event"       its kind
//   "run"         the run's identifier: 32 hexadecimal digits, random, the same in all
//                 the events of one run
//   "host"        the machine's name, or null
//   "event_time"  ISO 8601 UTC: when the run began for "start", when the event was
//                 made for the others ("time" is an entry's, as in the JSON report)
//   "image"       the image file's path, as in the JSON report
// and goes on with the members of its kind:
//   start      "program", "version", "configuration"
//   added, deleted  "path", ["path_base64"], "size", "time", "attributes", "crc": the
//              entry, as the JSON report writes it, with its watched values (WATCH, HASH)
//   changed    "path", ["path_base64"], "differs", "previous", "current", as the JSON
//              report's "changed" items
//   duplicate  "group" (the group's number in the duplicate listing, from 1), then the
//              entry as for added
//   skipped    "path", ["path_base64"], "reason", "error", as the JSON report's
//              "skipped" items
//   end        "first_run", "files_scanned", the counts of the JSON report ("added",
//              "deleted", "changed", "duplicates", "duplicate_groups", "skipped"; null
//              for a list not made in this run), and "status": the exit status of the
//              run once the image is replaced (0, or CHANGESTATUS's value)
// "path_base64" is there only for a path that is not UTF-8 text: its raw bytes in
// base64, for readers that cannot turn the "path" string's surrogate escapes back into
// bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "platform/platform.h"

namespace zantor {

// What an event tells, for destinations that weigh events (syslog's severity).
enum class EventKind {
  kStart,
  kAdded,
  kDeleted,
  kChanged,
  kDuplicate,
  kSkipped,
  kEnd,
  // zantor --follow's (follow/follower.h): a change as it is made ("deleted" is kDeleted,
  // "moved" is also a run's: a file found under another name, WATCH inode), how a tree is
  // followed, changes lost.
  kCreated,
  kModified,
  kMoved,
  kAttributes,
  kFollow,
  kOverflow,
  // zantor --accept and --accept-all (run/review.h): pending paths taken into the baseline.
  kAccepted,
};

// True for the events that report a change in the trees: added, deleted, changed, moved,
// and those of zantor --follow.
constexpr bool is_change(EventKind kind) {
  return kind == EventKind::kAdded || kind == EventKind::kDeleted ||
         kind == EventKind::kChanged || kind == EventKind::kCreated ||
         kind == EventKind::kModified || kind == EventKind::kMoved ||
         kind == EventKind::kAttributes;
}

// One place the events go.
class EventDestination {
 public:
  virtual ~EventDestination() = default;
  // One event: a JSON object on one line, without a newline. A failure ends the run
  // before the image is replaced.
  virtual Status deliver(std::string_view event, EventKind kind) = 0;
  // After the last event: whatever the destination still holds is delivered.
  virtual Status finish() { return Status::ok(); }
};

struct JsonOutcome;

// Makes the run's events in order and hands each to `deliver`, until one is refused:
// that failure is returned. `run` is the run's identifier, `host` the machine's name
// (empty: null), `status` what "end" says the run ends with.
Status make_events(const JsonOutcome& outcome, std::string_view run, std::string_view host,
                   int status, WallClock& clock,
                   const std::function<Status(std::string_view, EventKind)>& deliver);

// The EVENTLOG destination: JSON Lines appended to `path` (ReportTargets::open_append(),
// opened at the first event), whole lines with their newlines in batches of at most
// kWholeWriteBytes, one write each (a longer line alone), so that runs appending to one
// file, or one pipe, at once never mix their lines, and a million events take tens of
// thousands of writes rather than a million. A failure: "on event log writing PATH".
std::unique_ptr<EventDestination> event_log(ReportTargets& platform, std::string path);

// The run's step before the commit: every event, in order, to every destination in
// turn, and then each destination finished. The first failure ends it. Nothing is done
// without a destination.
Status send_events(ProcessFacts& facts, WallClock& clock, const JsonOutcome& outcome, int status,
                   std::span<const std::unique_ptr<EventDestination>> destinations);

// What zantor --accept or --accept-all took into the baseline, for the "accepted" event:
// the common members, then "configuration", "baseline", "user" (who accepted: the login
// user), "count" and "paths" (an array of the paths accepted, in compare order), and
// "configuration_accepted" (whether the configuration's change was accepted with them).
struct AcceptedOutcome {
  std::string_view configPath;
  std::string_view imagePath;
  std::string_view baselinePath;
  std::string_view user;
  const std::vector<std::string_view>* paths = nullptr;
  bool configAccepted = false;
};
// The one "accepted" event, to every destination in turn, each then finished.
Status send_accepted_event(ProcessFacts& facts, WallClock& clock, const AcceptedOutcome& outcome,
                           std::span<const std::unique_ptr<EventDestination>> destinations);

}  // namespace zantor

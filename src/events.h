// The run's events: its outcome as one flat JSON object per event ("start", "added",
// "deleted", "changed", "duplicate", "skipped", "end"), for log pipelines. The run hands
// each event, in order, to every destination the configuration names (EVENTLOG, SYSLOG)
// as the step before the commit; a destination that cannot take one ends the run.
#pragma once

#include <string_view>

#include "status.h"

namespace zantor {

// What an event tells, for destinations that weigh events (syslog's severity).
enum class EventKind { kStart, kAdded, kDeleted, kChanged, kDuplicate, kSkipped, kEnd };

// True for the events that report a change in the trees: added, deleted, changed.
constexpr bool is_change(EventKind kind) {
  return kind == EventKind::kAdded || kind == EventKind::kDeleted || kind == EventKind::kChanged;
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

}  // namespace zantor

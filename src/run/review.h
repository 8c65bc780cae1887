// The review of the baseline (BASELINE, SIGN): the commands that look at and accept what a
// run found pending, and the one that makes SIGN's key pair. Included by run.cpp alone.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

namespace zantor {

class EventDestination;
class Platform;
struct RunSettings;

// Whether `first` (the first argument) is one of the review's commands: --accept,
// --accept-all, --pending, --keygen.
bool is_review_command(std::string_view first);

// Runs the review command argv[1]; its exit status:
//   zantor --accept [--key FILE] [@CONFIG] PATTERN...
//   zantor --accept-all [--key FILE] [@CONFIG]
//   zantor --pending [--json] [@CONFIG]
//   zantor --keygen PRIVATE PUBLIC
int review(Platform& platform, int argc, const char* const* argv);

// Where the events of a run, and of the review, go: in the order each gets them; empty:
// there are none.
std::vector<std::unique_ptr<EventDestination>> event_destinations(Platform& platform,
                                                                  const RunSettings& settings);

}  // namespace zantor

// The review of the baseline (BASELINE, SIGN): the commands that look at and accept what a
// run found pending, and the one that makes SIGN's key pair. Included by run.cpp alone.
#pragma once

#include <string_view>

namespace zantor {

class Platform;

// Whether `first` (the first argument) is one of the review's commands: --accept,
// --accept-all, --pending, --keygen.
bool is_review_command(std::string_view first);

// Runs the review command argv[1]; its exit status:
//   zantor --accept [--key FILE] [@CONFIG] PATTERN...
//   zantor --accept-all [--key FILE] [@CONFIG]
//   zantor --pending [--json] [@CONFIG]
//   zantor --keygen PRIVATE PUBLIC
int review(Platform& platform, int argc, const char* const* argv);

}  // namespace zantor

// The arguments "--help", "-h" and "--version" of zantor and zantor-dump: a short usage
// text or the version line on standard output.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"

namespace zantor {

// zantor's first argument that only reads the configuration: "--check-config".
inline constexpr std::string_view kCheckConfigOption = "--check-config";

// "zantor 0.9.9" for `program` "zantor".
std::string version_line(std::string_view program);

// zantor's usage. `program_dir` is where the defaults are (ends in the separator).
std::string zantor_usage(std::string_view program_dir);

// zantor-dump's usage.
std::string dump_usage();

// When the first argument is "--help" or "-h", prints zantor's usage; when it is
// "--version", the version line; and returns true: the program ends with status 0.
// Any other first argument, or none, returns false and prints nothing.
bool answer_help_or_version(Uses<StandardStreams, ProcessFacts> platform, int argc,
                            const char* const* argv);

}  // namespace zantor

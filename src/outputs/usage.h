// The arguments "--help", "-h" and "--version" of zantor and zantor-dump: a short usage
// text or the version line on standard output.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zantor {

// zantor's first argument that only reads the configuration: "--check-config".
inline constexpr std::string_view kCheckConfigOption = "--check-config";
// zantor's first arguments that follow the trees' changes as they are made until stopped:
// "--follow", and "--follow-watches", which takes directory watches even where a file
// system would take a mark.
inline constexpr std::string_view kFollowOption = "--follow";
inline constexpr std::string_view kFollowWatchesOption = "--follow-watches";
// zantor's first argument that starts sealing the image anew on purpose: "--reseal".
inline constexpr std::string_view kResealOption = "--reseal";
// The review of the baseline (BASELINE): accepting what is pending, listing it, and the
// key pair of SIGN.
inline constexpr std::string_view kAcceptOption = "--accept";
inline constexpr std::string_view kAcceptAllOption = "--accept-all";
inline constexpr std::string_view kPendingOption = "--pending";
inline constexpr std::string_view kKeygenOption = "--keygen";
inline constexpr std::string_view kKeyOption = "--key";
inline constexpr std::string_view kJsonOption = "--json";
// zantor's first argument for a whole run that writes nothing: "--dry-run".
inline constexpr std::string_view kDryRunOption = "--dry-run";

// "zantor 0.9.9" for `program` "zantor".
std::string version_line(std::string_view program);

struct DefaultPaths;

// zantor's usage, naming the default configuration file and image.
std::string zantor_usage(const DefaultPaths& defaults);

// zantor-dump's usage.
std::string dump_usage();

// The exit status of a command line with an unknown option.
inline constexpr int kUnknownOptionStatus = 2;

// When an argument begins with "-" and is none of zantor's options ("--help", "-h",
// "--version", "--check-config", "--reseal", "--dry-run", "--explain", "--follow",
// "--follow-watches"), says "zantor: unknown option ARG" on standard error
// (ARG escaped as names are shown) and returns true: the program ends with status 2,
// nothing else done. Otherwise returns false and says nothing. The options themselves
// act only as the first argument, as before; elsewhere they are ignored.
bool refuse_unknown_option(StandardStreams& platform, int argc, const char* const* argv);

// When the first argument is "--help" or "-h", prints zantor's usage; when it is
// "--version", the version line; and returns true: the program ends with status 0.
// Any other first argument, or none, returns false and prints nothing.
bool answer_help_or_version(StandardStreams& streams, ProcessFacts& facts, int argc,
                            const char* const* argv);

}  // namespace zantor

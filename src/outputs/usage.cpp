#include "outputs/usage.h"

#include "config/defaults.h"
#include "core/settings.h"
#include "core/version.h"
#include "outputs/explain.h"
#include "platform/platform.h"
#include "text/display.h"

namespace zantor {

std::string version_line(std::string_view program) {
  return std::string(program) + " " + kVersion + "\n";
}

std::string zantor_usage(const DefaultPaths& defaults) {
  return "Usage: zantor [@CONFIG]\n"
         "       zantor --check-config [@CONFIG]\n"
         "       zantor --reseal [@CONFIG]\n"
         "       zantor --accept [--key PRIVATE] [@CONFIG] PATTERN...\n"
         "       zantor --accept-all [--key PRIVATE] [@CONFIG]\n"
         "       zantor --pending [--json] [@CONFIG]\n"
         "       zantor --keygen PRIVATE PUBLIC\n"
         "       zantor --dry-run [@CONFIG]\n"
         "       zantor --explain [@CONFIG] PATH...\n"
         "       zantor --follow [@CONFIG]\n"
         "       zantor --help | -h | --version\n"
         "\n"
         "Lists the files added, deleted and changed in the directory trees that the\n"
         "configuration file names, since the previous run, and stores their image for the\n"
         "next run. Only the first argument is looked at, but an argument that begins\n"
         "with \"-\" and is none of the options below is refused with status 2.\n"
         "\n"
         "  @CONFIG       the configuration file; without it: " +
         shown(defaults.configPath) +
         "\n"
         "  --check-config [@CONFIG]\n"
         "                read the configuration only: show its messages, change nothing;\n"
         "                status 0 when it is sound, 1 when not\n"
         "  --reseal [@CONFIG]\n"
         "                with SEAL: accept the image as it is and seal it anew (or, with\n"
         "                no image, make the first sealed one), under the image's lock\n"
         "  --accept [--key PRIVATE] [@CONFIG] PATTERN...\n"
         "                with BASELINE: take the pending paths that match the patterns\n"
         "                from the last image into the baseline (with SIGN, signed with\n"
         "                the private key PRIVATE)\n"
         "  --accept-all [--key PRIVATE] [@CONFIG]\n"
         "                with BASELINE: take everything pending into the baseline\n"
         "  --pending [--json] [@CONFIG]\n"
         "                with BASELINE: list what is not accepted yet, without a walk\n"
         "  --keygen PRIVATE PUBLIC\n"
         "                make an Ed25519 key pair for SIGN (a passphrase asked on the\n"
         "                terminal; empty: the private key is not encrypted)\n"
         "  --dry-run [@CONFIG]\n"
         "                a whole run, listings and exit status included, that writes\n"
         "                nothing: no image, report, change data file, event or metrics\n"
         "  --explain [@CONFIG] PATH...\n"
         "                for each PATH: the SCAN line that walks it (or why none does),\n"
         "                the EXCLUDE, CRCSCAN, HASH, WATCH, IGNORE and GROWING lines that\n"
         "                apply to it, and what the last image holds of it; writes nothing\n"
         "  --follow [@CONFIG]\n"
         "                follow every change below the SCAN trees as it is made, with the\n"
         "                process and user that made it, to EVENTLOG and SYSLOG, until\n"
         "                SIGTERM or SIGINT (--follow-watches: by directory watches only)\n"
         "  --help, -h    this text\n"
         "  --version     the version\n"
         "\n"
         "Configuration directives, one a line (\";\" begins a comment):\n"
         "  SCAN DIR/PATTERN   walk the tree of DIR, recording the files that match PATTERN\n"
         "  EXCLUDE PATTERN    leave matching paths out of the lists (after DUPESCAN: out of\n"
         "                     the duplicates)\n"
         "  CRCSCAN PATTERN    keep a CRC-32 of the contents of matching files\n"
         "  REPORT FILE        write the listings to FILE as well\n"
         "  REPORTWIDTH N      the report's line width (default " +
         std::to_string(RunSettings{}.reportWidth) +
         ")\n"
         "  JSONREPORT FILE    write the run's whole outcome to FILE as one JSON document\n"
         "  EVENTLOG FILE      append the run's events to FILE, one JSON object a line\n"
         "  SYSLOG [SOCKET]    send the run's events to the syslog socket SOCKET (default\n"
         "                     /dev/log), RFC 5424 with the JSON after \"@cee:\"\n"
         "  SYSLOGFACILITY F   their facility (default authpriv)\n"
         "  SYSLOGTIMEOUT S    the seconds all of a run's events may take to reach it\n"
         "                     (default " +
         std::to_string(RunSettings{}.syslogTimeout) +
         ")\n"
         "  DUPESCAN           list duplicate files (the same name in several places)\n"
         "  DUPEDETECT WORDS   what duplicates share besides the name: SIZE DATE TIME ATTR CRC\n"
         "                     (default SIZE)\n"
         "  DBNAME FILE        the image file; without it: " +
         shown(defaults.imagePath) +
         "\n"
         "  VIEWER ...         accepted and ignored\n"
         "  MAXFILES N         a run handles fewer than N files in all (default " +
         std::to_string(MAX_FILES) +
         ")\n"
         "  CHANGESTATUS N     the exit status (2 to 125) of a complete run that listed an\n"
         "                     added, deleted or changed file\n"
         "  WATCH [PATTERN...] WORDS\n"
         "                     also record and compare: owner mode inode ctime mtime size\n"
         "                     target xattrs flags dirs; for every file, or for the files\n"
         "                     that match a PATTERN (a token with a \"/\" or a wildcard)\n"
         "  IGNORE [PATTERN...] WORDS\n"
         "                     never compare those words, or the stored fields size time\n"
         "                     attributes crc, for matching files\n"
         "  GROWING PATTERN... files that may only grow (logs): one that grew with its first\n"
         "                     bytes unchanged is counted, not listed; CRCSCAN chooses them\n"
         "  HASH sha256|sha512 also that hash of the files CRCSCAN chooses\n"
         "  WALKALL            also walk the directories whose name begins with a dot\n"
         "  SEAL KEYFILE       seal the image with an HMAC-SHA-256 under the key in KEYFILE;\n"
         "                     a run stops on a previous image that does not match it, that\n"
         "                     is missing, unsealed or older than the last one sealed\n"
         "  BASELINE FILE      keep what the administrator accepted in FILE; every run lists\n"
         "                     what differs from it and is not accepted yet (zantor --accept)\n"
         "  SIGN PUBLIC        the baseline must carry a signature of the Ed25519 public key\n"
         "                     in PUBLIC (PEM); a run stops on one that does not\n"
         "  METRICS FILE       after every run, write its metrics to FILE in the Prometheus\n"
         "                     text format (for node_exporter's textfile collector)\n"
         "  KNOWN FILE         FILE holds sha256sum lines (\"HEX  PATH\"): an added or changed\n"
         "                     file whose SHA-256 equals its path's line gets \"known: FILE\"\n"
         "\n"
         "The change data file diffdata.znt is written to the current directory.\n"
         "A configuration with a refused line, or a SCAN directory that cannot be read,\n"
         "ends the run with status 1 before the image is changed.\n"
         "Exit status: 0 after a complete run (CHANGESTATUS's when it listed a change, or\n"
         "with BASELINE while anything is pending),\n"
         "1 after an error, 2 for an unknown option. See zantor(1); the files can be read\n"
         "with zantor-dump(1).\n";
}

std::string dump_usage() {
  return "Usage: zantor-dump [--json | --check] [--] FILE...\n"
         "       zantor-dump --sha256sum [--key KEYFILE] [--] IMAGE...\n"
         "       zantor-dump --diff [--json] [--ignore PATTERN]... [--key KEYFILE] OLD NEW\n"
         "       zantor-dump --help | -h | --version\n"
         "\n"
         "Shows what a zantor image file or change data file (diffdata.znt) holds; the kind\n"
         "of file is told by its first bytes.\n"
         "\n"
         "  (default)     an image: one line per file (size, UTC time, attributes, CRC-32,\n"
         "                path); a change data file: its sections of paths\n"
         "  --json        JSON Lines: one object per entry, with \"file\", \"section\" and\n"
         "                \"path\" (and for an image \"size\", \"time\", \"attributes\", \"crc\")\n"
         "  --check       print nothing for a sound file; the reason for a damaged one\n"
         "  --key KEYFILE check the seal of each image under the key in KEYFILE (the key\n"
         "                file of zantor's SEAL line, under the same rules)\n"
         "  --sha256sum   the SHA-256 of each file of an image made with HASH sha256, as\n"
         "                sha256sum writes it (\"HEX  PATH\"): a list for zantor's KNOWN\n"
         "  --diff OLD NEW\n"
         "                what differs from image OLD to image NEW, in zantor's listing (or\n"
         "                with --json as JSON Lines: \"section\", \"path\", ...); nothing\n"
         "                when they hold the same files\n"
         "  --ignore PATTERN\n"
         "                with --diff: leave out the paths that match PATTERN (as EXCLUDE)\n"
         "  --help, -h    this text\n"
         "  --version     the version\n"
         "\n"
         "Exit status: 0 when every FILE was read and sound, 1 when one was not, 2 for a\n"
         "wrong command line. See zantor-dump(1).\n";
}

bool refuse_unknown_option(StandardStreams& platform, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with('-') || argument == "--help" || argument == "-h" ||
        argument == "--version" || argument == kCheckConfigOption || argument == kResealOption ||
        argument == kDryRunOption || argument == kExplainOption || argument == kFollowOption ||
        argument == kFollowWatchesOption || argument == kAcceptOption ||
        argument == kAcceptAllOption || argument == kPendingOption || argument == kKeygenOption ||
        argument == kKeyOption || argument == kJsonOption)
      continue;
    platform.write_stderr("zantor: unknown option " + shown(argument) + "\n");
    return true;
  }
  return false;
}

bool answer_help_or_version(StandardStreams& streams, ProcessFacts& facts, int argc,
                            const char* const* argv) {
  if (argc < 2) return false;
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    streams.out(zantor_usage(default_paths(facts, argv[0])));
  } else if (first == "--version") {
    streams.out(version_line("zantor"));
  } else {
    return false;
  }
  streams.flush_out();
  return true;
}

}  // namespace zantor

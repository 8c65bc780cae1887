// What a run is told: the settings its configuration file makes, the paths it works
// with, and the helpers that take those paths apart.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entry.h"

namespace zantor {

class OutputFile;

// Capacity of each list of the configuration file.
inline constexpr int MAX_LIST_ENTRIES = 128;
static_assert(MAX_LIST_ENTRIES <= 256, "a SCAN line's position must fit FileEntry::scan_root");

// Bits of `dupeCriteria`.
enum DupeCriteria : unsigned {
  DUPE_SIZE = 1,
  DUPE_DATE = 2,
  DUPE_TIME = 4,
  DUPE_ATTR = 8,
  DUPE_CRC = 16,
};

// One SCAN line: a directory ending in the separator, and a file-name pattern.
struct IncludeEntry {
  std::string directory;
  std::string pattern;
};

// How long the events of one run may take in all to reach the syslog socket, from the
// first (SYSLOGTIMEOUT, seconds): a daemon that reads, but too slowly, cannot hold a run
// and its lock without bound. Then the run fails.
inline constexpr unsigned kSyslogDefaultTimeout = 60;
inline constexpr unsigned kSyslogLongestTimeout = 86400;

// A WATCH or IGNORE line that names paths, or a GROWING line: its patterns, upper-cased
// as CRCSCAN's, the WatchWord bits it gives (WATCH) or takes away (IGNORE) for the paths
// they match, the stored fields IGNORE takes away (kDiffers* bits of core/changes.h), and
// its line number. An IGNORE line without a pattern matches every path.
struct PathRule {
  std::vector<std::string> patterns;
  unsigned words = 0;
  unsigned fields = 0;
  int line = 0;
};

// The line numbers of the lines that make the lists of RunSettings, index for index with
// them, for zantor --explain.
struct ConfigLines {
  std::vector<int> include;      // includeList
  std::vector<int> exclude;      // excludeList
  std::vector<int> dupeExclude;  // dupeExcludeList
  std::vector<int> crc;          // crcList
  std::vector<int> watch;        // the WATCH lines without a pattern
  int hash = 0;                  // the HASH line that holds, 0: none
};

// What the configuration file sets.
struct RunSettings {
  RunSettings();
  ~RunSettings();
  RunSettings(RunSettings&&) noexcept;
  RunSettings& operator=(RunSettings&&) noexcept;

  std::vector<IncludeEntry> includeList;
  std::vector<std::string> excludeList;      // upper-cased, EXCLUDE before DUPESCAN
  std::vector<std::string> dupeExcludeList;  // upper-cased, EXCLUDE after DUPESCAN
  std::vector<std::string> crcList;          // upper-cased
  bool crcScan = false;
  bool dupeScan = false;
  unsigned dupeCriteria = DUPE_SIZE;
  // The files of the REPORT lines, in their order. Each is created or emptied once the
  // run holds the image's lock; the last one is the report.
  std::vector<std::string> reportPaths;
  std::unique_ptr<OutputFile> reportFile;    // null: no report
  int reportWidth = 80;
  // The capacity of the current image: a run handles fewer files than this.
  int maxFiles = MAX_FILES;
  // The file of the last JSONREPORT line, written as the run's last step before the
  // commit; empty: none.
  std::string jsonReport;
  // The file of the last EVENTLOG line, to which the run's events are appended as JSON
  // Lines before the commit; empty: none.
  std::string eventLog;
  // SYSLOG: the run's events also go to the local syslog socket `syslogSocket`, with
  // the facility `syslogFacility` (its RFC 5424 number; authpriv unless SYSLOGFACILITY
  // names another), all of a run's within `syslogTimeout` seconds (SYSLOGTIMEOUT; 60,
  // kSyslogDefaultTimeout, unless it says otherwise).
  bool syslog = false;
  std::string syslogSocket = "/dev/log";
  int syslogFacility = 10;
  unsigned syslogTimeout = kSyslogDefaultTimeout;
  // CHANGESTATUS: the exit status of a complete run that listed an added, deleted or
  // changed file; 0: none set, such a run ends with 0.
  int changeStatus = 0;
  // WATCH and HASH: the WatchWord bits of the properties every entry's record gets (the
  // hash only for the files CRCSCAN chooses); 0: none, the image is as without them.
  unsigned watchWords = 0;
  // WALKALL: the walk also enters directories whose name begins with a dot.
  bool walkAll = false;
  // SEAL: the key file, and the key read from it; empty: the image is not sealed.
  std::string sealKeyPath;
  std::string sealKey;
  // The lines the reader refused, each with its message: unknown directives, values it
  // would not take, files the run would write over its own. A run does nothing with a
  // configuration it could not take whole.
  int refusedLines = 0;
  // BASELINE: the baseline file, what the administrator accepted, compared with every
  // run's image; empty: none, every run takes what it saw.
  std::string baselinePath;
  // SIGN: the Ed25519 public key file (PEM) whose key must have signed the baseline, and
  // its text as read; empty: the baseline is not signed.
  std::string signKeyPath;
  std::string signKey;
  // The SHA-256 of the configuration file's bytes as read (32 bytes), which a baseline
  // records as the configuration it was accepted under.
  std::string configDigest;
  // METRICS: the file the run's metrics are written to after the run, whatever its
  // outcome, in the Prometheus text format; empty: none.
  std::string metricsPath;
  // KNOWN: the files of sha256sum lines that tell a listed file as it should be, in the
  // order of their lines (at most MAX_LIST_ENTRIES); empty: no verdict is given.
  std::vector<std::string> knownFiles;
  // WATCH lines with patterns: the words they add for the paths they match (their union
  // with the words of the lines without is watchWords, the image's words).
  std::vector<PathRule> watchRules;
  // The words of the WATCH lines without a pattern, with HASH's: every path's.
  unsigned watchEverywhere = 0;
  // IGNORE lines: words and stored fields never compared for the paths they match.
  std::vector<PathRule> ignoreRules;
  // GROWING lines: files that may only grow (logs); CRCSCAN chooses them.
  std::vector<PathRule> growingRules;
  // Where each line of the lists above came from.
  ConfigLines lines;
};

// The four paths of a run, each at most 255 characters.
struct RunPaths {
  std::string programDir;  // ends in the separator
  std::string configPath;
  std::string imagePath;
  // The directory in which the new image is written before it takes imagePath's place:
  // that of imagePath, ending in the separator, or empty for the current directory.
  // The temporary file itself belongs to the ImageStore.
  std::string tempPath;
};

// The text of the directory part of `path`: up to and including its last separator,
// or empty when it has none.
std::string directory_of(std::string_view path);

// The name after the last separator of `path` (all of it when it has none).
std::string_view base_name(std::string_view path);

// The change data file, in the current directory of a run.
inline constexpr const char* kChangeDataName = "diffdata.znt";

// The facility of a name that SYSLOGFACILITY takes (kern, user, mail, daemon, auth,
// syslog, lpr, news, uucp, cron, authpriv, ftp, local0 to local7; letters in any case):
// its RFC 5424 number. Nothing for any other name.
std::optional<int> syslog_facility(std::string_view name);

// The names syslog_facility() takes, for the message that refuses another.
extern const char* const kSyslogFacilityNames;

}  // namespace zantor

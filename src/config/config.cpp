#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>

#include "codec/formats.h"
#include "codec/baseline.h"
#include "codec/seal.h"
#include "core/changes.h"
#include "core/watch.h"
#include "platform/platform.h"
#include "text/display.h"
#include "text/patmat.h"

namespace zantor {

namespace {

// A line is read in pieces of at most this many characters, each counted as a line.
constexpr size_t kPieceLength = 255;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether `line` begins with `word`, letters compared without regard to case.
bool starts_with_word(std::string_view line, std::string_view word) {
  if (line.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (upper_ascii(line[i]) != upper_ascii(word[i])) return false;
  return true;
}

// The value of a directive: the rest of the line from `offset`, empty when the line is
// shorter.
std::string_view value_from(std::string_view line, size_t offset) {
  return offset < line.size() ? line.substr(offset) : std::string_view();
}

// Reads a decimal integer the way atoi does (leading whitespace, one sign, digits up to
// the first non-digit, 0 without digits), saturating instead of overflowing.
int read_int(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

// `text` with the letters A-Z made lower case.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

std::string list_full(const char* what) {
  return std::string("To many ") + what + " list entries.  Found " +
         std::to_string(MAX_LIST_ENTRIES + 1) + ", Maximum " + std::to_string(MAX_LIST_ENTRIES);
}

// Appends a copy of `value` to `list`; false when no memory could be had.
bool append(std::vector<std::string>& list, std::string_view value) {
  try {
    list.push_back(upper_ascii(value));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// One line of the file that names a directive: its number, its normalised text, and the
// directive's value.
struct Line {
  int number;
  std::string_view text;
  std::string_view value;
};

// A line kept for the checks made once the whole file has been read.
struct KeptLine {
  int number = 0;  // 0: none
  std::string text;
};

// Whether two locations are one file: the same file where both exist, the same place
// where one or both do not (yet).
bool same_file(const Location& a, const Location& b) {
  return (a.exists && b.exists && a.id == b.id) || a.path == b.path;
}

class Reader {
 public:
  Reader(FileReader& file_reader, PathLookup& lookup, TreeReader& trees, StandardStreams& streams,
         RunPaths& paths, RunSettings& settings)
      : file_reader_(file_reader),
        lookup_(lookup),
        trees_(trees),
        streams_(streams),
        paths_(paths),
        settings_(settings) {}

  Status line(int number, std::string_view text) {
    for (const Directive& d : directives()) {
      if (!starts_with_word(text, d.word)) continue;
      // The value follows the word and the one character after it, whatever that is;
      // for words matched with their blank, it follows the blank.
      size_t offset = d.word.size();
      if (d.value == Value::kAfterNextCharacter) ++offset;
      return (this->*d.handle)(Line{number, text, value_from(text, offset)});
    }
    refuse(number, "Unknown configuration directive", text);
    return Status::ok();
  }

  // Once the whole file has been read, so that a DBNAME line after a REPORT line counts:
  // refuses every file the run would write (each REPORT line's, the JSON report, the
  // event log, the change data file) that is, or leads to, the image, its lock or the configuration
  // file. Writing one of them would destroy the image, or this very configuration.
  void refuse_own_files() {
    const Location image = lookup_.locate(paths_.imagePath);
    const struct {
      const char* name;
      Location where;
    } own[] = {
        {"the image file", image},
        {"the image's lock file", lookup_.locate(image.path + ".lock")},
        {"the configuration file", lookup_.locate(paths_.configPath)},
    };
    // Written over, the key file would leave the image without the key of its seal, and
    // the state file beside it without the number of its last seal.
    const bool sealed = !settings_.sealKeyPath.empty();
    const Location key = sealed ? lookup_.locate(settings_.sealKeyPath) : Location();
    const Location state =
        sealed ? lookup_.locate(seal_state_path(settings_.sealKeyPath, image.path)) : Location();
    // A descriptor of the process (/dev/fd/5) leads wherever it happens to lead when the
    // run opens the path: the image, its lock, a SCAN directory. Only standard output
    // and standard error are outputs of their own.
    auto which = [&](const std::string& path) -> const char* {
      const Location written = lookup_.locate(path);
      if (written.descriptor == DescriptorPath::kOther)
        return "a file descriptor other than standard output or standard error";
      for (const auto& o : own)
        if (same_file(written, o.where)) return o.name;
      if (sealed && same_file(written, key)) return "the SEAL key file";
      if (sealed && same_file(written, state)) return "the SEAL state file";
      return nullptr;
    };
    struct Refusal {
      int number;  // 0: no line of the file is to blame
      std::string what;
      std::string text;
    };
    std::vector<Refusal> refusals;
    for (size_t i = 0; i < reports_.size() && i < settings_.reportPaths.size(); ++i)
      if (const char* name = which(settings_.reportPaths[i]))
        refusals.push_back({reports_[i].number, std::string("REPORT is ") + name + ":",
                            reports_[i].text});
    if (!settings_.jsonReport.empty())
      if (const char* name = which(settings_.jsonReport))
        refusals.push_back({jsonreport_.number, std::string("JSONREPORT is ") + name + ":",
                            jsonreport_.text});
    if (!settings_.eventLog.empty())
      if (const char* name = which(settings_.eventLog))
        refusals.push_back({eventlog_.number, std::string("EVENTLOG is ") + name + ":",
                            eventlog_.text});
    // The baseline is neither the image, nor its lock, nor the configuration, nor a file
    // the run writes for another reason.
    if (!settings_.baselinePath.empty()) {
      const char* name = which(settings_.baselinePath);
      const Location at = lookup_.locate(settings_.baselinePath);
      auto same = [&](const std::string& path) { return same_file(at, lookup_.locate(path)); };
      if (name == nullptr) {
        for (const std::string& path : settings_.reportPaths)
          if (same(path)) name = "a REPORT file";
        if (!settings_.jsonReport.empty() && same(settings_.jsonReport)) name = "the JSON report";
        if (!settings_.eventLog.empty() && same(settings_.eventLog)) name = "the event log";
        if (same(kChangeDataName)) name = "the change data file";
        if (!settings_.signKeyPath.empty() && same(settings_.signKeyPath))
          name = "the SIGN public key file";
        if (!settings_.metricsPath.empty() && same(settings_.metricsPath))
          name = "the METRICS file";
      }
      if (name != nullptr)
        refusals.push_back({baseline_.number, std::string("BASELINE is ") + name + ":",
                            baseline_.text});
    }
    if (!settings_.metricsPath.empty())
      if (std::string name = metrics_clash(which); !name.empty()) {
        refusals.push_back({metrics_.number, "METRICS is " + name + ":", metrics_.text});
        // The run ends, and writes its metrics even so: not over this file.
        settings_.metricsPath.clear();
      }
    // The change data file's name is fixed: a DBNAME line, when there is one, is what
    // brought the image to it.
    const std::string changes = std::string("the change data file ") + kChangeDataName;
    if (const char* name = which(kChangeDataName)) {
      const bool image_file = name == own[0].name || name == own[1].name;
      if (image_file && dbname_.number != 0)
        refusals.push_back({dbname_.number,
                            (name == own[0].name ? "DBNAME is " : "DBNAME's lock file is ") +
                                changes + ":",
                            dbname_.text});
      else
        refusals.push_back({0, changes + " is " + name, {}});
    }
    std::stable_sort(refusals.begin(), refusals.end(), [](const Refusal& a, const Refusal& b) {
      return (a.number == 0 ? INT_MAX : a.number) < (b.number == 0 ? INT_MAX : b.number);
    });
    for (const Refusal& r : refusals) {
      if (r.number != 0) {
        refuse(r.number, r.what, r.text);
      } else {
        std::string what = r.what;
        what[0] = upper_ascii(what[0]);
        streams_.out("\a" + what + "\n");
        ++settings_.refusedLines;
      }
    }
  }

 private:
  enum class Value {
    kAfterNextCharacter,  // the word, one more character (any), then the value
    kAfterBlank,          // the word with its blank, then the value
    kNone,                // the word; the rest of the line is ignored
  };
  struct Directive {
    std::string_view word;  // compared without regard to case, blank included
    Value value;
    Status (Reader::*handle)(const Line&);
  };
  // Every directive of the file, in the table below the class, tried in its order. No
  // line can begin with two of these words, except "SYSLOGFACILITY " and
  // "SYSLOGTIMEOUT ", which are tried before "SYSLOG".
  static std::span<const Directive> directives();

  // "\aLine N: <what>: '<line>'\n" (or "... <what> '<line>'" for an unknown directive):
  // the line is skipped and reading goes on.
  void refuse(int number, std::string_view what, std::string_view text) {
    streams_.out("\aLine " + std::to_string(number) + ": " + std::string(what) + " '" +
                 shown(text) + "'\n");
    ++settings_.refusedLines;
  }

  Status scan(const Line& line) {
    if (settings_.includeList.size() >= static_cast<size_t>(MAX_LIST_ENTRIES))
      return Status::failure(list_full("include"));
    size_t slash = line.value.rfind(kSeparator);
    if (slash == std::string_view::npos) {
      // Without a directory the walk would have to guess one; the line is refused.
      refuse(line.number, "SCAN needs a directory ending in '" + std::string(1, kSeparator) + "':",
             line.text);
      return Status::ok();
    }
    try {
      settings_.includeList.push_back({std::string(line.value.substr(0, slash + 1)),
                                       std::string(line.value.substr(slash + 1))});
      settings_.lines.include.push_back(line.number);
    } catch (const std::bad_alloc&) {
      return error(ENOMEM, "on include list memory allocation");
    }
    notice_directory_pattern(line.number, settings_.includeList.back());
    return Status::ok();
  }

  // "SCAN /srv/www" walks /srv/ for files named www: when the pattern, with no wildcard,
  // names a directory there, the line was most likely meant for that directory's tree.
  // A notice says so, and the line is taken as written.
  void notice_directory_pattern(int number, const IncludeEntry& entry) {
    if (entry.pattern.empty() || entry.pattern == "." || entry.pattern == ".." ||
        entry.pattern.find_first_of("*?") != std::string::npos)
      return;
    const std::string directory = entry.directory + entry.pattern;
    int err = 0;
    if (!trees_.open_directory(directory + kSeparator, err)) return;
    streams_.out("Line " + std::to_string(number) + ": " + shown(directory) +
                 " is a directory; probably meant 'SCAN " + shown(directory) + kSeparator + "*'\n");
  }

  Status exclude(const Line& line) {
    bool dupes = settings_.dupeScan;
    std::vector<std::string>& list = dupes ? settings_.dupeExcludeList : settings_.excludeList;
    if (list.size() >= static_cast<size_t>(MAX_LIST_ENTRIES))
      return Status::failure(list_full("exclude"));
    if (!append(list, line.value))
      return error(ENOMEM, dupes ? "on duplicate exclude list memory allocation"
                                 : "on exclude list memory allocation");
    (dupes ? settings_.lines.dupeExclude : settings_.lines.exclude).push_back(line.number);
    notice_excluded_directory(line.number, line.value);
    return Status::ok();
  }

  // "EXCLUDE /srv/cache" leaves out a file of that full path, and a directory is no file
  // of the image: when the pattern, with no wildcard, names a directory, the line was
  // most likely meant for the files below it. A notice says so, as for a SCAN line, and
  // the line is taken as written.
  void notice_excluded_directory(int number, std::string_view pattern) {
    if (pattern.empty() || pattern.find_first_of("*?") != std::string_view::npos) return;
    std::string directory(pattern);
    if (directory.back() != kSeparator) directory += kSeparator;
    int err = 0;
    if (!trees_.open_directory(directory, err)) return;
    streams_.out("Line " + std::to_string(number) + ": " + shown(pattern) +
                 " is a directory; probably meant 'EXCLUDE " + shown(directory) + "*'\n");
  }

  Status crcscan(const Line& line) {
    if (line.value.empty()) {
      // No file's path is empty: the line would choose nothing, with the checksum pass
      // seeming to run.
      refuse(line.number, "CRCSCAN needs a pattern:", line.text);
      return Status::ok();
    }
    if (settings_.crcList.size() >= static_cast<size_t>(MAX_LIST_ENTRIES))
      return Status::failure(list_full("CRC"));
    if (!append(settings_.crcList, line.value))
      return error(ENOMEM, "on CRC list memory allocation");
    settings_.crcScan = true;
    settings_.lines.crc.push_back(line.number);
    return Status::ok();
  }

  Status report(const Line& line) {
    // Each REPORT line's file is created or emptied, and the last one written, once the
    // run holds the image's lock and has read the trees: a run refused for another's lock
    // changes no file.
    settings_.reportPaths.emplace_back(line.value);
    reports_.push_back({line.number, std::string(line.text)});
    return Status::ok();
  }

  Status reportwidth(const Line& line) {
    settings_.reportWidth = read_int(line.value);
    return Status::ok();
  }

  Status dupescan(const Line&) {
    settings_.dupeScan = true;
    return Status::ok();
  }

  Status dbname(const Line& line) {
    if (line.value.empty()) {
      // Without a name the image could not be written, after a whole scan.
      refuse(line.number, "DBNAME needs a file name:", line.text);
      return Status::ok();
    }
    paths_.imagePath = std::string(line.value);
    paths_.tempPath = directory_of(line.value);
    dbname_ = {line.number, std::string(line.text)};
    return Status::ok();
  }

  Status dupedetect(const Line& line) {
    std::string value = upper_ascii(line.value);
    static constexpr struct {
      const char* word;
      unsigned bit;
    } kWords[] = {{"SIZE", DUPE_SIZE}, {"DATE", DUPE_DATE}, {"TIME", DUPE_TIME},
                  {"ATTR", DUPE_ATTR}, {"CRC", DUPE_CRC}};
    settings_.dupeCriteria = 0;
    for (const auto& w : kWords)
      if (value.find(w.word) != std::string::npos) settings_.dupeCriteria |= w.bit;
    return Status::ok();
  }

  Status viewer(const Line&) { return Status::ok(); }

  Status jsonreport(const Line& line) {
    // Nothing is opened here: the run writes the file at its end. The last line wins.
    settings_.jsonReport = std::string(line.value);
    jsonreport_ = {line.number, std::string(line.text)};
    return Status::ok();
  }

  Status eventlog(const Line& line) {
    // Opened when the run's events are sent, before the commit. The last line wins.
    settings_.eventLog = std::string(line.value);
    eventlog_ = {line.number, std::string(line.text)};
    return Status::ok();
  }

  // The value of `line` when it is digits alone, from `low` to `high`; otherwise the line
  // is refused with "WORD needs a number from LOW to HIGH:" and nothing is returned.
  // A value that atoi would read as something else (a sign, a word, a number too large)
  // is refused, and the setting stays as it was.
  std::optional<int> number_in(const Line& line, std::string_view word, int low, int high) {
    int64_t value = 0;
    bool number = !line.value.empty();
    for (char c : line.value) {
      if (c < '0' || c > '9' || value > high) {
        number = false;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (!number || value < low || value > high) {
      refuse(line.number,
             std::string(word) + " needs a number from " + std::to_string(low) + " to " +
                 std::to_string(high) + ":",
             line.text);
      return std::nullopt;
    }
    return static_cast<int>(value);
  }

  Status maxfiles(const Line& line) {
    if (auto value = number_in(line, "MAXFILES", 1, kMaxFilesLimit)) settings_.maxFiles = *value;
    return Status::ok();
  }

  Status changestatus(const Line& line) {
    // 1 is the status of a failure, and from 126 up the shell's own (a program that could
    // not be run, a signal).
    if (auto value = number_in(line, "CHANGESTATUS", 2, 125)) settings_.changeStatus = *value;
    return Status::ok();
  }

  Status syslog(const Line& line) {
    // "SYSLOG" alone, or "SYSLOG socket"; any other word that begins so is unknown.
    if (line.text.size() > 6 && line.text[6] != ' ') {
      refuse(line.number, "Unknown configuration directive", line.text);
      return Status::ok();
    }
    settings_.syslog = true;
    settings_.syslogSocket = line.value.empty() ? "/dev/log" : std::string(line.value);
    return Status::ok();
  }

  // SEAL keyfile: the key is read here, once, and the file refused unless only the run's
  // user can read or change it. The last line wins.
  Status seal(const Line& line) {
    // "SEAL keyfile"; any other word that begins so is unknown.
    if (line.text.size() > 4 && line.text[4] != ' ') {
      refuse(line.number, "Unknown configuration directive", line.text);
      return Status::ok();
    }
    if (line.value.empty()) {
      refuse(line.number, "SEAL needs a key file:", line.text);
      return Status::ok();
    }
    const std::string path(line.value);
    std::string key;
    KeyFileFault fault = KeyFileFault::kNone;
    const int err = file_reader_.read_key_file(path, key, fault);
    if (err != 0 || fault != KeyFileFault::kNone) {
      refuse(line.number, "SEAL key file " + shown(path) + " " + key_file_problem(err, fault) + ":",
             line.text);
      return Status::ok();
    }
    settings_.sealKeyPath = path;
    settings_.sealKey = std::move(key);
    return Status::ok();
  }

  // BASELINE path: the baseline file, by the rules of the administrator's paths. The last
  // line wins.
  Status baseline(const Line& line) {
    if (line.text.size() > 8 && line.text[8] != ' ') {
      refuse(line.number, "Unknown configuration directive", line.text);
      return Status::ok();
    }
    if (line.value.empty()) {
      refuse(line.number, "BASELINE needs a file name:", line.text);
      return Status::ok();
    }
    settings_.baselinePath = std::string(line.value);
    baseline_ = {line.number, std::string(line.text)};
    return Status::ok();
  }

  // SIGN public-key-file: read here, once; a file that holds no Ed25519 public key in PEM
  // form is refused with its line. The last line wins.
  Status sign(const Line& line) {
    if (line.text.size() > 4 && line.text[4] != ' ') {
      refuse(line.number, "Unknown configuration directive", line.text);
      return Status::ok();
    }
    if (line.value.empty()) {
      refuse(line.number, "SIGN needs a public key file:", line.text);
      return Status::ok();
    }
    const std::string path(line.value);
    std::string text;
    if (int err = file_reader_.read_file(path, text, 64 * 1024); err != 0) {
      refuse(line.number, "SIGN public key file " + shown(path) + " cannot be read (" +
                              std::strerror(err) + "):", line.text);
      return Status::ok();
    }
    SigningKey key;
    if (KeyFault fault = public_key_from_pem(text, key); fault != KeyFault::kNone) {
      refuse(line.number, "SIGN public key file " + shown(path) + " " +
                              std::string(describe(fault)) + ":", line.text);
      return Status::ok();
    }
    settings_.signKeyPath = path;
    settings_.signKey = std::move(text);
    return Status::ok();
  }

  Status syslogtimeout(const Line& line) {
    if (auto value = number_in(line, "SYSLOGTIMEOUT", 1, static_cast<int>(kSyslogLongestTimeout)))
      settings_.syslogTimeout = static_cast<unsigned>(*value);
    return Status::ok();
  }

  Status syslogfacility(const Line& line) {
    const std::optional<int> facility = syslog_facility(line.value);
    if (!facility) {
      refuse(line.number, std::string("SYSLOGFACILITY needs one of ") + kSyslogFacilityNames + ":",
             line.text);
      return Status::ok();
    }
    settings_.syslogFacility = *facility;
    return Status::ok();
  }

  // WATCH: words of properties, separated by blanks, any case; they add to those of the
  // lines before. A token that is no word (watch_word_bit()) but has a separator or a
  // wildcard is a pattern: the line's words are then those of the paths it matches. A
  // line with any other token is refused whole.
  Status watch(const Line& line) {
    PathRule rule;
    if (!words_and_patterns(line, rule, Words::kWatch)) {
      refuse(line.number,
             "WATCH takes the words owner, mode, inode, ctime, mtime, size, target, xattrs, "
             "flags and dirs:",
             line.text);
      return Status::ok();
    }
    if (rule.words == 0) {
      refuse(line.number, "WATCH needs a word after its patterns:", line.text);
      return Status::ok();
    }
    settings_.watchWords |= rule.words;
    try {
      if (rule.patterns.empty()) {
        settings_.watchEverywhere |= rule.words;
        settings_.lines.watch.push_back(line.number);
      } else {
        settings_.watchRules.push_back(std::move(rule));
      }
    } catch (const std::bad_alloc&) {
      return error(ENOMEM, "on watch list memory allocation");
    }
    return Status::ok();
  }

  // IGNORE [pattern...] word...: the watch words, and the stored fields size, time,
  // attributes and crc, never compared for the paths the patterns match (every path
  // without a pattern).
  Status ignore(const Line& line) {
    PathRule rule;
    if (!words_and_patterns(line, rule, Words::kIgnore) || (rule.words | rule.fields) == 0) {
      refuse(line.number,
             "IGNORE takes patterns, then the words owner, mode, inode, ctime, mtime, size, "
             "target, xattrs, sha256, sha512, time, attributes and crc:",
             line.text);
      return Status::ok();
    }
    try {
      settings_.ignoreRules.push_back(std::move(rule));
    } catch (const std::bad_alloc&) {
      return error(ENOMEM, "on ignore list memory allocation");
    }
    return Status::ok();
  }

  // GROWING pattern...: files that may only grow; CRCSCAN chooses them.
  Status growing(const Line& line) {
    PathRule rule;
    rule.line = line.number;
    try {
      for (std::string_view rest = line.value; !rest.empty();) {
        const size_t blank = rest.find(' ');
        rule.patterns.push_back(upper_ascii(rest.substr(0, blank)));
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      }
      if (rule.patterns.empty()) {
        refuse(line.number, "GROWING needs a pattern:", line.text);
        return Status::ok();
      }
      settings_.growingRules.push_back(std::move(rule));
    } catch (const std::bad_alloc&) {
      return error(ENOMEM, "on growing list memory allocation");
    }
    settings_.crcScan = true;
    return Status::ok();
  }

  enum class Words { kWatch, kIgnore };
  // The tokens of `line` into `rule`: words (WatchWord bits; with kIgnore also the stored
  // fields, "size" being both) and patterns. False for a token that is neither: a pattern
  // has a separator or a wildcard, since every path has a separator; any other token is
  // a word mistyped. WATCH takes no hash word (HASH does).
  bool words_and_patterns(const Line& line, PathRule& rule, Words which) {
    rule.line = line.number;
    for (std::string_view rest = line.value; !rest.empty();) {
      const size_t blank = rest.find(' ');
      const std::string_view token = rest.substr(0, blank);
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
      const std::string word = lower_ascii(token);
      const unsigned bit = watch_word_bit(word);
      if (which == Words::kIgnore) {
        if (word == "size") rule.fields |= kDiffersSize;
        if (word == "time") rule.fields |= kDiffersTime;
        if (word == "attributes") rule.fields |= kDiffersAttributes;
        if (word == "crc") rule.fields |= kDiffersCrc;
        if (word == "size" || word == "time" || word == "attributes" || word == "crc") {
          rule.words |= bit;
          continue;
        }
      }
      if (bit != 0) {
        if (which == Words::kWatch && (bit & kWatchHashes) != 0) return false;
        rule.words |= bit;
        continue;
      }
      if (token.find_first_of("*?") == std::string_view::npos &&
          token.find(kSeparator) == std::string_view::npos)
        return false;
      rule.patterns.push_back(upper_ascii(token));
    }
    return true;
  }

  // HASH: one word, sha256 or sha512 in any case; a later line replaces an earlier one.
  Status hash(const Line& line) {
    const std::string word = lower_ascii(line.value);
    unsigned bit = 0;
    if (word == "sha256") bit = kWatchSha256;
    if (word == "sha512") bit = kWatchSha512;
    if (bit == 0) {
      refuse(line.number, "HASH needs sha256 or sha512:", line.text);
      return Status::ok();
    }
    settings_.watchWords = (settings_.watchWords & ~kWatchHashes) | bit;
    settings_.watchEverywhere = (settings_.watchEverywhere & ~kWatchHashes) | bit;
    settings_.lines.hash = line.number;
    return Status::ok();
  }

  Status walkall(const Line& line) {
    // "WALKALL" alone; any other word that begins so is unknown.
    if (line.text.size() > 7) {
      if (line.text[7] == ' ')
        refuse(line.number, "WALKALL takes no value:", line.text);
      else
        refuse(line.number, "Unknown configuration directive", line.text);
      return Status::ok();
    }
    settings_.walkAll = true;
    return Status::ok();
  }

  Status metrics(const Line& line) {
    // Written after the run, whatever its outcome. The last line wins.
    settings_.metricsPath = std::string(line.value);
    metrics_ = {line.number, std::string(line.text)};
    return Status::ok();
  }

  // What the METRICS file would be written over, as its refusal names it, or nothing: one
  // of the run's own files (`which`), or another output, which a run replaces or appends
  // to on its own.
  template <typename Which>
  std::string metrics_clash(const Which& which) {
    if (const char* name = which(settings_.metricsPath)) return name;
    const Location metrics = lookup_.locate(settings_.metricsPath);
    for (const std::string& path : settings_.reportPaths)
      if (same_file(metrics, lookup_.locate(path))) return "a REPORT file";
    if (!settings_.jsonReport.empty() && same_file(metrics, lookup_.locate(settings_.jsonReport)))
      return "the JSONREPORT file";
    if (!settings_.eventLog.empty() && same_file(metrics, lookup_.locate(settings_.eventLog)))
      return "the EVENTLOG file";
    if (same_file(metrics, lookup_.locate(kChangeDataName)))
      return std::string("the change data file ") + kChangeDataName;
    if (!settings_.baselinePath.empty() &&
        same_file(metrics, lookup_.locate(settings_.baselinePath)))
      return "the BASELINE file";
    return {};
  }

  // KNOWN file: one file of sha256sum lines a line; nothing is read here (the run reads
  // each once it has listed a file to judge, and goes on without one it cannot read).
  Status known(const Line& line) {
    if (line.value.empty()) {
      refuse(line.number, "KNOWN needs a file:", line.text);
      return Status::ok();
    }
    if (settings_.knownFiles.size() >= static_cast<size_t>(MAX_LIST_ENTRIES))
      return Status::failure(list_full("known"));
    settings_.knownFiles.emplace_back(line.value);
    return Status::ok();
  }

  FileReader& file_reader_;
  PathLookup& lookup_;
  TreeReader& trees_;
  StandardStreams& streams_;
  RunPaths& paths_;
  RunSettings& settings_;
  std::vector<KeptLine> reports_;  // each REPORT line, as settings_.reportPaths
  KeptLine jsonreport_;            // the last JSONREPORT line
  KeptLine eventlog_;              // the last EVENTLOG line
  KeptLine dbname_;                // the last DBNAME line that set the image path
  KeptLine baseline_;              // the last BASELINE line
  KeptLine metrics_;               // the last METRICS line
};

std::span<const Reader::Directive> Reader::directives() {
  static constexpr Directive kDirectives[] = {
      {"SCAN", Value::kAfterNextCharacter, &Reader::scan},
      {"EXCLUDE", Value::kAfterNextCharacter, &Reader::exclude},
      {"CRCSCAN", Value::kAfterNextCharacter, &Reader::crcscan},
      {"REPORT ", Value::kAfterBlank, &Reader::report},
      {"REPORTWIDTH ", Value::kAfterBlank, &Reader::reportwidth},
      {"DUPESCAN", Value::kNone, &Reader::dupescan},
      {"DBNAME", Value::kAfterNextCharacter, &Reader::dbname},
      {"DUPEDETECT ", Value::kAfterBlank, &Reader::dupedetect},
      {"VIEWER ", Value::kAfterBlank, &Reader::viewer},
      {"JSONREPORT ", Value::kAfterBlank, &Reader::jsonreport},
      {"MAXFILES ", Value::kAfterBlank, &Reader::maxfiles},
      {"SYSLOGFACILITY ", Value::kAfterBlank, &Reader::syslogfacility},
      {"SYSLOGTIMEOUT ", Value::kAfterBlank, &Reader::syslogtimeout},
      {"SYSLOG", Value::kAfterNextCharacter, &Reader::syslog},
      {"EVENTLOG ", Value::kAfterBlank, &Reader::eventlog},
      {"CHANGESTATUS ", Value::kAfterBlank, &Reader::changestatus},
      {"WATCH ", Value::kAfterBlank, &Reader::watch},
      {"HASH ", Value::kAfterBlank, &Reader::hash},
      {"WALKALL", Value::kNone, &Reader::walkall},
      {"SEAL", Value::kAfterNextCharacter, &Reader::seal},
      {"BASELINE", Value::kAfterNextCharacter, &Reader::baseline},
      {"SIGN", Value::kAfterNextCharacter, &Reader::sign},
      {"METRICS ", Value::kAfterBlank, &Reader::metrics},
      {"KNOWN ", Value::kAfterBlank, &Reader::known},
      {"IGNORE ", Value::kAfterBlank, &Reader::ignore},
      {"GROWING ", Value::kAfterBlank, &Reader::growing},
  };
  return kDirectives;
}

}  // namespace

char* trim(char* text) {
  if (text == nullptr) return nullptr;
  char* from = text;
  while (*from != '\0' && is_space(*from)) ++from;
  char* to = text;
  bool after_space = false;
  for (; *from != '\0'; ++from) {
    if (is_space(*from)) {
      if (after_space) continue;
      *to++ = ' ';
      after_space = true;
    } else {
      *to++ = *from;
      after_space = false;
    }
  }
  *to = '\0';
  if (to > text && to[-1] == ' ') to[-1] = '\0';
  return text;
}

Status readconfig(FileReader& file_reader, PathLookup& lookup, TreeReader& trees,
                  StandardStreams& streams, RunPaths& paths, RunSettings& settings) {
  std::string text;
  if (int err = file_reader.read_file(paths.configPath, text); err != 0)
    return error(err, "on configuration file loading");
  Status s = readconfig_text(text, file_reader, lookup, trees, streams, paths, settings);
  // Only a baseline records the configuration it was accepted under: without BASELINE
  // nothing of libcrypto is asked for here.
  if (!s.failed() && !settings.baselinePath.empty()) {
    const auto digest = sha256_of(text);
    settings.configDigest.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return s;
}

Status readconfig_text(std::string_view text, FileReader& file_reader, PathLookup& lookup,
                       TreeReader& trees, StandardStreams& streams, RunPaths& paths,
                       RunSettings& settings) {
  Reader reader(file_reader, lookup, trees, streams, paths, settings);
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    // One piece: up to and including the next newline, at most 255 characters.
    size_t end = at;
    while (end < text.size() && end - at < kPieceLength) {
      if (text[end++] == '\n') break;
    }
    char piece[kPieceLength + 1];
    size_t length = end - at;
    std::memcpy(piece, text.data() + at, length);
    piece[length] = '\0';
    at = end;
    ++number;

    if (char* semicolon = std::strchr(piece, ';')) *semicolon = '\0';
    if (char* newline = std::strchr(piece, '\n')) *newline = '\0';
    for (char* c = piece; *c != '\0'; ++c)
      if (*c == '\t') *c = ' ';
    trim(piece);
    if (piece[0] == '\0') continue;
    if (Status s = reader.line(number, piece); s.failed()) return s;
  }
  reader.refuse_own_files();
  return Status::ok();
}

}  // namespace zantor

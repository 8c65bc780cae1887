#include "config.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "display.h"
#include "patmat.h"
#include "platform.h"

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

class Reader {
 public:
  Reader(Platform& platform, RunPaths& paths, RunSettings& settings)
      : platform_(platform), paths_(paths), settings_(settings) {}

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
  // Every directive of the file, in the table below the class. No line can begin with
  // two of these words.
  static std::span<const Directive> directives();

  // "\aLine N: <what>: '<line>'\n" (or "... <what> '<line>'" for an unknown directive):
  // the line is skipped and reading goes on.
  void refuse(int number, std::string_view what, std::string_view text) {
    platform_.out("\aLine " + std::to_string(number) + ": " + std::string(what) + " '" +
                  shown(text) + "'\n");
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
    } catch (const std::bad_alloc&) {
      return error(ENOMEM, "on include list memory allocation");
    }
    return Status::ok();
  }

  Status exclude(const Line& line) {
    bool dupes = settings_.dupeScan;
    std::vector<std::string>& list = dupes ? settings_.dupeExcludeList : settings_.excludeList;
    if (list.size() >= static_cast<size_t>(MAX_LIST_ENTRIES))
      return Status::failure(list_full("exclude"));
    if (!append(list, line.value))
      return error(ENOMEM, dupes ? "on duplicate exclude list memory allocation"
                                 : "on exclude list memory allocation");
    return Status::ok();
  }

  Status crcscan(const Line& line) {
    if (settings_.crcList.size() >= static_cast<size_t>(MAX_LIST_ENTRIES))
      return Status::failure(list_full("CRC"));
    if (!append(settings_.crcList, line.value))
      return error(ENOMEM, "on CRC list memory allocation");
    settings_.crcScan = true;
    return Status::ok();
  }

  Status report(const Line& line) {
    // Each REPORT line's file is created or emptied, and the last one written, once the
    // run holds the image's lock: a run refused for another's lock changes no file.
    settings_.reportPaths.emplace_back(line.value);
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
    return Status::ok();
  }

  Status maxfiles(const Line& line) {
    // Digits alone: a value that atoi would read as something else (0, a sign, a word,
    // a number too large) is refused, and the capacity stays as it was.
    int64_t value = 0;
    bool number = !line.value.empty();
    for (char c : line.value) {
      if (c < '0' || c > '9' || value > kMaxFilesLimit) {
        number = false;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (!number || value < 1 || value > kMaxFilesLimit) {
      refuse(line.number,
             "MAXFILES needs a number from 1 to " + std::to_string(kMaxFilesLimit) + ":",
             line.text);
      return Status::ok();
    }
    settings_.maxFiles = static_cast<int>(value);
    return Status::ok();
  }

  Platform& platform_;
  RunPaths& paths_;
  RunSettings& settings_;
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

Status readconfig(Platform& platform, RunPaths& paths, RunSettings& settings) {
  std::string text;
  if (int err = platform.read_file(paths.configPath, text); err != 0)
    return error(err, "on configuration file loading");
  return readconfig_text(text, platform, paths, settings);
}

Status readconfig_text(std::string_view text, Platform& platform, RunPaths& paths,
                       RunSettings& settings) {
  Reader reader(platform, paths, settings);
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
  return Status::ok();
}

}  // namespace zantor

// The parts of the platform layer that need no operating system.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>

namespace zantor {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

std::string key_file_problem(int err, KeyFileFault fault) {
  if (err != 0) return std::string("cannot be read (") + std::strerror(err) + ")";
  switch (fault) {
    case KeyFileFault::kNone:
      break;
    case KeyFileFault::kLink:
      return "is a symbolic link; name the file itself";
    case KeyFileFault::kNotRegular:
      return "is not a regular file";
    case KeyFileFault::kOtherOwner:
      return "belongs to another user than the one running zantor";
    case KeyFileFault::kOpenToOthers:
      return "may be read or written by others than its owner (chmod 600 it)";
    case KeyFileFault::kEmpty:
      return "is empty";
    case KeyFileFault::kTooLong:
      return "is longer than " + std::to_string(kMaxKeyFileSize) + " bytes";
  }
  return "is fine";
}

std::string output_problem(OutputFault fault) {
  switch (fault) {
    case OutputFault::kNone:
      break;
    case OutputFault::kOtherOwner:
      return "belongs to another user than the one running zantor";
    case OutputFault::kSeveralNames:
      return "has more than one name (a hard link)";
    case OutputFault::kOthersLink:
      return "leads through a symbolic link of another user";
  }
  return "is fine";
}

std::string output_refusal(std::string_view what, std::string_view path, OutputFault fault) {
  std::string line = "\n";
  line.append(what).append(" ").append(path).append(" is refused: it ");
  return line + output_problem(fault);
}

void pack_time(int64_t seconds, uint16_t& wr_date, uint16_t& wr_time) {
  constexpr int64_t kFirst = 315532800;   // 1980-01-01 00:00:00
  constexpr int64_t kLast = 4354819198;   // 2107-12-31 23:59:58
  if (seconds < kFirst) seconds = kFirst;
  if (seconds > kLast) seconds = kLast;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  int year = 0, month = 0, day = 0;
  civil_from_days(days, year, month, day);
  wr_date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  int hour = static_cast<int>(rest / 3600);
  int minute = static_cast<int>(rest / 60 % 60);
  int second = static_cast<int>(rest % 60);
  wr_time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

std::string iso8601_from_seconds(int64_t seconds) {
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01 00:00:00
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  if (seconds < kFirst) seconds = kFirst;
  if (seconds > kLast) seconds = kLast;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int year = 0, month = 0, day = 0;
  civil_from_days(days, year, month, day);
  // Room for any int in every field, so that the compiler can see that nothing is cut.
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return text;
}

std::thread Processors::start_thread(std::function<void()> body) {
  return std::thread(std::move(body));
}

bool reading_failed(int err) {
  return err == EIO || err == ENOMEM || err == EMFILE || err == ENFILE;
}

bool attributes_unreadable(int err) {
  return err == E2BIG || err == ERANGE || err == ENODATA;
}

void sweep_temporary_files(OwnFiles& platform, const std::string& dir, std::string_view name) {
  std::vector<std::string> names;
  if (platform.list_names(dir, names) != 0) return;
  for (const std::string& n : names)
    // One held by a living run (EWOULDBLOCK), or gone already, is not for this sweep.
    if (is_unique_name_for(n, name)) std::ignore = platform.remove_stale(dir + n);
}

bool is_unique_name_for(std::string_view name, std::string_view target) {
  constexpr std::string_view kMark = ".zantor-tmp-";
  constexpr size_t kSuffix = 6;
  const size_t prefix = 1 + target.size() + kMark.size();
  if (target.empty() || name.size() != prefix + kSuffix) return false;
  if (name[0] != '.' || name.substr(1, target.size()) != target ||
      name.substr(1 + target.size(), kMark.size()) != kMark)
    return false;
  for (char c : name.substr(prefix)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace zantor

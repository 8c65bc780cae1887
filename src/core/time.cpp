#include "core/time.h"

#include <cstdio>

namespace zantor {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// A day of the proleptic Gregorian calendar.
struct CivilDate {
  int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};

// The civil date of a count of days since 1970-01-01. A day count of 64-bit seconds is
// below 2^47, so nothing here overflows.
CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  CivilDate date;
  date.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.year = yoe + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

// A time in seconds since the epoch as its day and the second of that day, both rounded
// down (a time before 1970 is in a day below 0, at a second from 0 to 86399).
struct DayAndSecond {
  int64_t day;
  int64_t second;
};

DayAndSecond split_day(int64_t seconds) {
  DayAndSecond at{seconds / kSecondsPerDay, seconds % kSecondsPerDay};
  if (at.second < 0) {
    at.second += kSecondsPerDay;
    --at.day;
  }
  return at;
}

}  // namespace

void pack_time(int64_t seconds, uint16_t& wr_date, uint16_t& wr_time) {
  constexpr int64_t kFirst = 315532800;  // 1980-01-01 00:00:00
  constexpr int64_t kLast = 4354819198;  // 2107-12-31 23:59:58
  if (seconds < kFirst) seconds = kFirst;
  if (seconds > kLast) seconds = kLast;
  // No time below 0 is left, so the division rounds down already.
  const int64_t rest = seconds % kSecondsPerDay;
  const CivilDate date = civil_from_days(seconds / kSecondsPerDay);
  wr_date = static_cast<uint16_t>(((date.year - 1980) << 9) | (date.month << 5) | date.day);
  const int hour = static_cast<int>(rest / 3600);
  const int minute = static_cast<int>(rest / 60 % 60);
  const int second = static_cast<int>(rest % 60);
  wr_time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

std::string iso8601_from_seconds(int64_t seconds) {
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01 00:00:00
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  if (seconds < kFirst) seconds = kFirst;
  if (seconds > kLast) seconds = kLast;
  const DayAndSecond at = split_day(seconds);
  const CivilDate date = civil_from_days(at.day);
  // Room for any int in every field, so that the compiler can see that nothing is cut.
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(date.year),
                date.month, date.day, static_cast<int>(at.second / 3600),
                static_cast<int>(at.second / 60 % 60), static_cast<int>(at.second % 60));
  return text;
}

std::string iso8601_utc(uint16_t wr_date, uint16_t wr_time) {
  // Written digit by digit (every field of a packed date or time has at most two digits,
  // the year four): a listing of a million entries writes a million of these.
  char text[20];
  const auto two = [&](size_t at, unsigned value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  const unsigned year = 1980u + (wr_date >> 9);
  two(0, year / 100);
  two(2, year % 100);
  text[4] = '-';
  two(5, (wr_date >> 5) & 0x0Fu);
  text[7] = '-';
  two(8, wr_date & 0x1Fu);
  text[10] = 'T';
  two(11, static_cast<unsigned>(wr_time >> 11));
  text[13] = ':';
  two(14, (wr_time >> 5) & 0x3Fu);
  text[16] = ':';
  two(17, (wr_time & 0x1Fu) * 2);
  text[19] = 'Z';
  return std::string(text, sizeof text);
}

std::string iso8601_utc_ns(int64_t seconds, uint32_t nanoseconds) {
  const DayAndSecond at = split_day(seconds);
  const CivilDate date = civil_from_days(at.day);
  const auto year = static_cast<long long>(date.year);
  char text[64];
  std::snprintf(text, sizeof text, "%s%04lld-%02d-%02dT%02d:%02d:%02d.%09uZ", year < 0 ? "-" : "",
                year < 0 ? -year : year, date.month, date.day, static_cast<int>(at.second / 3600),
                static_cast<int>(at.second / 60 % 60), static_cast<int>(at.second % 60),
                static_cast<unsigned>(nanoseconds));
  return text;
}

}  // namespace zantor

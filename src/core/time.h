// Times as the program keeps and shows them: the packed date and time an entry stores,
// and the ISO 8601 forms of universal time that the listings, the JSON report, the
// events, syslog and zantor-dump write. One calendar for all of them: the proleptic
// Gregorian one, by the day-count algorithm of Howard Hinnant's "chrono-Compatible
// Low-Level Date Algorithms".
#pragma once

#include <cstdint>
#include <string>

namespace zantor {

// Packs a time in seconds since the epoch, taken as universal time, into the packed
// date (bits 15-9 year-1980, 8-5 month, 4-0 day) and time (bits 15-11 hour, 10-5
// minute, 4-0 seconds/2). Times before 1980-01-01 00:00:00 give that moment, times
// after 2107-12-31 23:59:58 give that one.
void pack_time(int64_t seconds, uint16_t& wr_date, uint16_t& wr_time);

// A time in seconds since the epoch as ISO 8601 universal time, "2024-05-01T10:00:00Z"
// (years 0 to 9999: a time outside them gives the first or the last second).
std::string iso8601_from_seconds(int64_t seconds);

// The packed date and time as ISO 8601 in universal time, "2024-05-01T10:00:00Z". The
// fields are shown as stored, even where they make no calendar sense.
std::string iso8601_utc(uint16_t wr_date, uint16_t wr_time);

// A time of the watched values (seconds since 1970, UTC, and nanoseconds) as ISO 8601 in
// universal time with nine digits of fraction: "2024-05-01T10:00:00.123456789Z". Every
// 64-bit count of seconds has its proleptic Gregorian date (years below 0 and above 9999
// as they come, "-0001", "292277026596"); nanoseconds are shown as stored, even above
// 999999999.
std::string iso8601_utc_ns(int64_t seconds, uint32_t nanoseconds);

}  // namespace zantor

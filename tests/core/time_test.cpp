#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zantor {
namespace {

TEST(Time, ReadAsPeopleAndProgramsExpect) {
  struct Case {
    int64_t seconds;
    const char* iso;
  } times[] = {
      {0, "1980-01-01T00:00:00Z"},          // before the first time the fields hold
      {951868799, "2000-02-29T23:59:58Z"},  // odd seconds are stored halved
      {1733011200, "2024-12-01T00:00:00Z"},
      {4354819199, "2107-12-31T23:59:58Z"},  // after the last
  };
  for (const Case& c : times) {
    uint16_t date = 0, time = 0;
    pack_time(c.seconds, date, time);
    EXPECT_EQ(c.iso, iso8601_utc(date, time)) << c.seconds;
  }
  // Fields that make no calendar sense are shown as they are stored.
  EXPECT_EQ("1980-00-00T00:00:00Z", iso8601_utc(0, 0));
  EXPECT_EQ("2107-15-31T31:63:62Z", iso8601_utc(0xFFFF, 0xFFFF));

  // The watched times: nanoseconds, before 1970, and at both ends of 64 bits.
  struct NsCase {
    int64_t seconds;
    uint32_t nanoseconds;
    const char* iso;
  } ns_times[] = {
      {0, 0, "1970-01-01T00:00:00.000000000Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {951782400, 1, "2000-02-29T00:00:00.000000001Z"},
      {1733059815, 123456789, "2024-12-01T13:30:15.123456789Z"},
      {-62167219200, 0, "0000-01-01T00:00:00.000000000Z"},
      {-62167219201, 0, "-0001-12-31T23:59:59.000000000Z"},
      {253402300800, 0, "10000-01-01T00:00:00.000000000Z"},
      {INT64_MAX, 0, "292277026596-12-04T15:30:07.000000000Z"},
      {INT64_MIN, 0, "-292277022657-01-27T08:29:52.000000000Z"},
      {0, 4294967295u, "1970-01-01T00:00:00.4294967295Z"},  // as stored
  };
  for (const NsCase& c : ns_times)
    EXPECT_EQ(c.iso, iso8601_utc_ns(c.seconds, c.nanoseconds)) << c.seconds;
}

TEST(Time, SecondsAsIso8601FromYearZeroTo9999) {
  struct Case {
    int64_t seconds;
    const char* iso;
  } times[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},  // before 1970: the day before, not the second before 0
      {951782400, "2000-02-29T00:00:00Z"},
      {1733059815, "2024-12-01T13:30:15Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      // Outside those years: the first or the last second.
      {-62167219201, "0000-01-01T00:00:00Z"},
      {INT64_MIN, "0000-01-01T00:00:00Z"},
      {253402300800, "9999-12-31T23:59:59Z"},
      {INT64_MAX, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : times) EXPECT_EQ(c.iso, iso8601_from_seconds(c.seconds)) << c.seconds;
}

}  // namespace
}  // namespace zantor

#include "utils/time_text.h"

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/vectors.h"

namespace keldaro::utils {
namespace {

using test::ScopedTimeZone;

namespace chr = std::chrono;

struct ZonedTime {
  chr::system_clock::time_point t;
  int offsetSeconds = 0;
};

// "2025-03-01 14:05:09.512300000 +0800": wall-clock time with nanoseconds, then the offset.
ZonedTime parseZoned(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  long nanos = 0;
  char sign = '+';
  int hhmm = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%ld %c%d", &y, &mo, &d, &h, &mi, &s, &nanos,
                  &sign, &hhmm) != 9) {
    ADD_FAILURE() << "unreadable time " << text;
    return {};
  }
  int offset = (hhmm / 100 * 3600 + hhmm % 100 * 60) * (sign == '-' ? -1 : 1);
  auto wall = chr::sys_days(chr::year(y) / mo / d) + chr::hours(h) + chr::minutes(mi) +
              chr::seconds(s) + chr::nanoseconds(nanos);
  return {chr::time_point_cast<chr::system_clock::duration>(wall - chr::seconds(offset)), offset};
}

TEST(TimeText, MatchesReferenceTable) {
  const auto& table = test::vectors("time_formats");
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    std::string in = row["in"];
    SCOPED_TRACE(in);
    auto zoned = parseZoned(in);
    EXPECT_EQ(rfc3339(zoned.t, zoned.offsetSeconds), row["out"][0].get<std::string>());
    EXPECT_EQ(rfc3339Nano(zoned.t, zoned.offsetSeconds), row["out"][1].get<std::string>());
  }
}

TEST(TimeText, NegativeOffsetsAndTimesBeforeTheEpoch) {
  struct Case {
    chr::system_clock::time_point t;
    int offset;
    const char* want;
  };
  using chr::system_clock;
  const Case cases[] = {
      {system_clock::time_point(chr::milliseconds(-500)), 0, "1969-12-31T23:59:59.5Z"},
      {system_clock::time_point(chr::seconds(0)), -(5 * 3600 + 30 * 60),
       "1969-12-31T18:30:00-05:30"},
      {system_clock::time_point(chr::seconds(0)), 45, "1970-01-01T00:00:45+00:00"},
      {system_clock::time_point(chr::nanoseconds(1)), 14 * 3600,
       "1970-01-01T14:00:00.000000001+14:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339Nano(c.t, c.offset), c.want);
  }
}

TEST(TimeText, LocalFormUsesTheZoneInForceAtThatTime) {
  auto t = parseZoned("2025-03-01 06:05:09.250000000 +0000").t;
  {
    ScopedTimeZone tz("UTC-8");  // POSIX spelling of eight hours east
    EXPECT_EQ(rfc3339NanoLocal(t), "2025-03-01T14:05:09.25+08:00");
  }
  {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(rfc3339NanoLocal(t), "2025-03-01T06:05:09.25Z");
  }
  {
    // Daylight time from the last Sunday of March: winter and summer instants differ by an hour.
    ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(rfc3339NanoLocal(t), "2025-03-01T07:05:09.25+01:00");
    auto summer = parseZoned("2025-07-01 06:05:09.000000000 +0000").t;
    EXPECT_EQ(rfc3339NanoLocal(summer), "2025-07-01T08:05:09+02:00");
  }
}

}  // namespace
}  // namespace keldaro::utils

namespace keldaro::utils {
namespace {

TEST(ParseRfc3339, ReadsWhatTheFormatterWritesAndRefusesTheRest) {
  auto t = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(6) + std::chrono::minutes(5) +
           std::chrono::seconds(9) + std::chrono::nanoseconds(512300000);
  auto tp = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
  for (int offset : {0, 8 * 3600, -5 * 3600 - 1800}) {
    auto parsed = parseRfc3339(rfc3339Nano(tp, offset));
    ASSERT_TRUE(parsed) << offset;
    EXPECT_EQ(parsed->at, tp) << offset;
    EXPECT_EQ(parsed->utcOffset, offset);
  }
  for (const char* bad : {"", "2025-03-01", "2025-02-30T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T00:00:00",
                          "2025-03-01T00:00:00.Z", "2025-03-01T00:00:00+0800", "0001-01-01T00:00:00Z",
                          "2025-03-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace keldaro::utils

namespace keldaro::utils {
namespace {

TEST(CompactLocalTime, WritesFourteenDigitsOfLocalTime) {
  auto t = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(6) + std::chrono::minutes(5) +
           std::chrono::seconds(9) + std::chrono::milliseconds(999);
  auto tp = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
  {
    test::ScopedTimeZone utc("UTC0");
    EXPECT_EQ(compactLocalTime(tp), "20250301060509");
  }
  test::ScopedTimeZone east("XXX-8");
  EXPECT_EQ(compactLocalTime(tp), "20250301140509");
}

}  // namespace
}  // namespace keldaro::utils

/*
 * Converts between clock time points and RFC 3339 text, and makes a compact local stamp. Writing
 * goes through one formatter that shifts the time by the zone offset and then splits it into date,
 * clock and fraction. Reading runs the other way: it checks the fixed positions, then the optional
 * fraction and the zone, and subtracts the offset to reach UTC. Local variants ask the C library
 * for the zone.
 */
#include "utils/time_text.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace keldaro::utils {
namespace {

namespace chr = std::chrono;

std::string format(chr::system_clock::time_point t, int offsetSeconds, bool withFraction) {
  // floor, not duration_cast: times before 1970 still get a fraction in [0, 1).
  auto local = chr::floor<chr::nanoseconds>(t.time_since_epoch()) + chr::seconds(offsetSeconds);
  // Flooring at each step keeps the remainders non-negative: half a second before 1970 becomes
  // second -1 with 500000000 nanoseconds, written "1969-12-31T23:59:59.5Z".
  auto secs = chr::floor<chr::seconds>(local);
  int64_t nanos = (local - secs).count();
  auto days = chr::floor<chr::days>(secs);
  chr::year_month_day date{chr::sys_days(days)};
  chr::hh_mm_ss<chr::seconds> clock{secs - days};

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(date.year()),
                                unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                                clock.minutes().count(), clock.seconds().count());
  if (withFraction && nanos != 0) {
    std::string digits = fmt::format("{:09d}", nanos);
    // 512300000 leaves "5123". The nonzero test above guarantees a digit to keep; otherwise a bare
    // dot would be written.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  int minutes = offsetSeconds / 60;
  if (minutes == 0 && offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the parts use the absolute value: -12600 seconds is -210
    // minutes, giving "-03:30".
    out += fmt::format("{}{:02d}:{:02d}", offsetSeconds < 0 ? '-' : '+', std::abs(minutes) / 60,
                       std::abs(minutes) % 60);
  }
  return out;
}

}  // namespace

std::string rfc3339(chr::system_clock::time_point t, int offsetSeconds) {
  return format(t, offsetSeconds, false);
}

std::string rfc3339Nano(chr::system_clock::time_point t, int offsetSeconds) {
  return format(t, offsetSeconds, true);
}

int localUtcOffset(chr::system_clock::time_point t) {
  // Flooring first puts a fractional time before 1970 in the second it belongs to, instead of one
  // cut towards zero.
  time_t secs = chr::system_clock::to_time_t(chr::floor<chr::seconds>(t));
  struct tm parts {};
  // A time the C library cannot break down is treated as UTC.
  if (!localtime_r(&secs, &parts)) return 0;
  return int(parts.tm_gmtoff);
}

std::string rfc3339NanoLocal(chr::system_clock::time_point t) {
  return rfc3339Nano(t, localUtcOffset(t));
}

namespace {

// Reads `n` decimal digits at `pos`.
bool readDigits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Checking the length first lets callers probe past the end and simply get false.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<ParsedTime> parseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test must come before the separator tests, which index up to position 16 directly.
  if (!readDigits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !readDigits(s, 5, 2, month) ||
      s[7] != '-' || !readDigits(s, 8, 2, day) || s[10] != 'T' || !readDigits(s, 11, 2, hour) ||
      s[13] != ':' || !readDigits(s, 14, 2, minute) || s[16] != ':' || !readDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    // The first digit is worth 100 million nanoseconds, so ".5123" adds up to 512300000.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth add 0
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The first read covers only the sign and hour digits, so the colon's position needs its own
    // bounds check.
    if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  chr::year_month_day date{chr::year(year), chr::month(unsigned(month)), chr::day(unsigned(day))};
  // The calendar check refuses 29 February outside leap years. Second 60 is refused too, so leap
  // seconds do not parse.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The written time is local, so the offset comes off: 14:05:09+08:00 is 06:05:09 UTC.
  int64_t secs = int64_t(chr::sys_days(date).time_since_epoch().count()) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // Tested in whole seconds, before the conversion to nanoseconds could overflow; the second held
  // back in the limit leaves room for the fraction.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  auto at = chr::system_clock::time_point(
      chr::duration_cast<chr::system_clock::duration>(chr::seconds(secs) + chr::nanoseconds(nanos)));
  return ParsedTime{at, offset};
}


// Two times within the same local second give the same text, as do times an hour apart when clocks
// go back.
std::string compactLocalTime(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm parts {};
  localtime_r(&secs, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &parts);
  return buf;
}

}  // namespace keldaro::utils

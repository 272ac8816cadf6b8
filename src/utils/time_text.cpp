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
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  int minutes = offsetSeconds / 60;
  if (minutes == 0 && offsetSeconds == 0) {
    out += 'Z';
  } else {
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
  time_t secs = chr::system_clock::to_time_t(chr::floor<chr::seconds>(t));
  struct tm parts {};
  if (!localtime_r(&secs, &parts)) return 0;
  return int(parts.tm_gmtoff);
}

std::string rfc3339NanoLocal(chr::system_clock::time_point t) {
  return rfc3339Nano(t, localUtcOffset(t));
}

}  // namespace keldaro::utils

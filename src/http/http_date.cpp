/*
 * Formats and reads HTTP dates with fixed English names, so the process locale plays no part.
 * parseHttpDate() tries three layouts in turn, each with a fresh Scanner over the whole text, so a
 * failed attempt leaves no state for the next. A layout matches only when it consumes the text to
 * its end. Its numbers then go to makeTime(), which checks their ranges and builds the UTC time.
 */
#include "http/http_date.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace keldaro::http {
namespace {

using namespace std::chrono;

// The order matters: httpDate() indexes this table with weekday::c_encoding(), where Sunday is 0.
constexpr std::array<std::string_view, 7> kShortDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
// Indexes here start at 0 while chrono months start at 1, so makeTime() adds 1 and httpDate()
// subtracts 1.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A cursor over the text; every step returns false on a mismatch and then the parse gives up.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }

  bool literal(std::string_view s) {
    // Unlike name(), this compares case exactly, so a date ending in "gmt" is rejected.
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // One or more spaces.
  bool spaces() {
    if (!rest_.starts_with(' ')) return false;
    while (rest_.starts_with(' ')) rest_.remove_prefix(1);
    return true;
  }

  // Exactly `n` digits.
  bool digits(int n, int& out) {
    if (rest_.size() < static_cast<std::size_t>(n)) return false;
    // On a bad digit `out` may hold a partial number while the cursor has not moved, so use `out`
    // only after a true result.
    out = 0;
    for (int i = 0; i < n; ++i) {
      char c = rest_[static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    rest_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }

  // One or two digits.
  bool shortNumber(int& out) {
    // The second character decides: "6 08" reads one digit and "16 08" reads two.
    if (rest_.size() >= 2 && rest_[1] >= '0' && rest_[1] <= '9') return digits(2, out);
    return digits(1, out);
  }

  // One of `names`, case-insensitively; its index in `out`.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& out) {
    for (std::size_t i = 0; i < N; ++i) {
      if (rest_.size() >= names[i].size() && equalsFold(rest_.substr(0, names[i].size()), names[i])) {
        // A long name must not be read as its short prefix ("Sunday" as "Sun" + "day").
        std::string_view after = rest_.substr(names[i].size());
        // With the short table, "Sunday" matches "Sun" but is followed by a letter, so the loop
        // goes on and finds nothing. parseImfFixdate() then fails and parseRfc850() gets its turn.
        // "November" is refused as a month in the same way.
        if (!after.empty() && ((after[0] >= 'a' && after[0] <= 'z') || (after[0] >= 'A' && after[0] <= 'Z'))) continue;
        rest_.remove_prefix(names[i].size());
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // "HH:MM:SS"
  bool clock(int& h, int& m, int& s) {
    // The hour may have a single digit ("8:49:37"), but minutes and seconds need two.
    return shortNumber(h) && literal(":") && digits(2, m) && literal(":") && digits(2, s);
  }

 private:
  std::string_view rest_;
};

std::optional<system_clock::time_point> makeTime(int year, int monthIndex, int day, int h, int m, int s) {
  // The scanner yields no negative numbers, so upper bounds are enough. A leap second written as
  // :60 is refused.
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(monthIndex + 1)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // Catches what a digit count cannot: day 0, 30 Feb, or 29 Feb in a common year such as 2023.
  if (!date.ok()) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(m) + seconds(s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<system_clock::time_point> parseImfFixdate(std::string_view text) {
  Scanner in(text);
  int weekday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  // The chain stops at the first mismatch, and done() at its end refuses trailing text.
  if (in.name(kShortDays, weekday) && in.literal(",") && in.spaces() && in.digits(2, day) && in.spaces() &&
      in.name(kMonths, month) && in.spaces() && in.digits(4, year) && in.spaces() && in.clock(h, m, s) &&
      in.spaces() && in.literal("GMT") && in.done()) {
    return makeTime(year, month, day, h, m, s);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<system_clock::time_point> parseRfc850(std::string_view text) {
  Scanner in(text);
  int weekday = 0, day = 0, month = 0, yy = 0, h = 0, m = 0, s = 0;
  if (in.name(kLongDays, weekday) && in.literal(",") && in.spaces() && in.digits(2, day) && in.literal("-") &&
      in.name(kMonths, month) && in.literal("-") && in.digits(2, yy) && in.spaces() && in.clock(h, m, s) &&
      in.spaces() && in.literal("GMT") && in.done()) {
    return makeTime(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, h, m, s);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<system_clock::time_point> parseAsctime(std::string_view text) {
  Scanner in(text);
  int weekday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  // spaces() takes a run of blanks, so the padded "Nov  6" and a two-digit day both parse. This
  // form names no zone; its time is taken as UTC like the others.
  if (in.name(kShortDays, weekday) && in.spaces() && in.name(kMonths, month) && in.spaces() &&
      in.shortNumber(day) && in.spaces() && in.clock(h, m, s) && in.spaces() && in.digits(4, year) &&
      in.done()) {
    return makeTime(year, month, day, h, m, s);
  }
  return std::nullopt;
}

}  // namespace

std::string httpDate(system_clock::time_point t) {
  // floor rather than duration_cast, which rounds toward zero: half a second before the 1970 epoch
  // must become 23:59:59 of the day before, not 00:00:00.
  auto secs = floor<seconds>(t);
  auto dayStart = floor<days>(secs);
  year_month_day date(dayStart);
  // Because dayStart was floored too, the difference lies between 0 and 86399 seconds even before
  // 1970, so the clock fields are never negative.
  hh_mm_ss<seconds> time(secs - dayStart);
  weekday wd(dayStart);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kShortDays[wd.c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

std::optional<system_clock::time_point> parseHttpDate(std::string_view text) {
  // No text fits two layouts: this one needs a comma after a short day name, asctime a space
  // there, and RFC 850 a long name. A match that makeTime() rejects therefore ends up empty after
  // the other two also fail.
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

}  // namespace keldaro::http

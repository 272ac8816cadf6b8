#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace keldaro::utils {

// A time as RFC 3339 to the second at a zone `offsetSeconds` east of UTC:
// "2025-03-01T14:05:09+08:00"; "Z" for offset 0. An offset that is not whole minutes is cut to
// minutes, which is all RFC 3339 can say.
std::string rfc3339(std::chrono::system_clock::time_point t, int offsetSeconds);

// The same with the fraction of a second, trailing zeros trimmed and none when zero:
// "2025-03-01T14:05:09.5123+08:00", "2025-03-01T06:05:09.123456789Z".
std::string rfc3339Nano(std::chrono::system_clock::time_point t, int offsetSeconds);

// rfc3339Nano in the local zone as it stood at `t` (the process's TZ).
std::string rfc3339NanoLocal(std::chrono::system_clock::time_point t);

// The local zone's offset east of UTC at `t`, in seconds.
int localUtcOffset(std::chrono::system_clock::time_point t);

// The local date and time to the second as 14 digits, "20250301140509": identifiers of stored
// entries.
std::string compactLocalTime(std::chrono::system_clock::time_point t);

struct ParsedTime {
  std::chrono::system_clock::time_point at;
  int utcOffset = 0;  // seconds east of UTC, as written
};

// Reads "2025-03-01T14:05:09.5123+08:00" or "...Z" (fraction digits past the ninth are dropped);
// nullopt for anything else, impossible dates and moments the clock cannot hold included.
std::optional<ParsedTime> parseRfc3339(std::string_view text);

}  // namespace keldaro::utils

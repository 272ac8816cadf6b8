#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace keldaro::http {

// `t` as an HTTP date in IMF-fixdate form, always in UTC: "Sat, 01 Mar 2025 14:05:09 GMT".
// Fractions of a second are dropped (toward the past).
std::string httpDate(std::chrono::system_clock::time_point t);

// Reads an HTTP date in any of the three forms HTTP/1.1 requires recipients to accept:
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT",
// two-digit years 69-99 in the 1900s, 00-68 in the 2000s) and asctime ("Sun Nov  6 08:49:37 1994").
// Names compare case-insensitively; the weekday is not checked against the date. Empty when the
// text is none of these or names an impossible date or time.
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text);

}  // namespace keldaro::http

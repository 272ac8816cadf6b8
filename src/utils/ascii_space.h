#pragma once

#include <string>
#include <string_view>

namespace keldaro::utils {

// True iff `c` is one of the six white-space characters of the C locale: space, tab, line feed,
// vertical tab, form feed and carriage return. Never a byte of a multi-byte UTF-8 sequence.
constexpr bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True iff `c` is white space to HTML and to address parsing: space, tab, line feed, form feed
// and carriage return (the C locale's six less the vertical tab).
constexpr bool isHtmlSpace(char c) { return c != '\v' && isAsciiSpace(c); }

// `text` without leading and trailing isAsciiSpace characters. Not for HTTP field values
// (optional white space there is space and tab only) nor for remote command output, which may
// carry Unicode white space.
std::string_view trimAsciiSpace(std::string_view text);

// `text` without leading and trailing isHtmlSpace characters.
std::string_view trimHtmlSpace(std::string_view text);

// `text` with A-Z as a-z; every other byte as it is, whatever the locale.
std::string lowerAscii(std::string_view text);

}  // namespace keldaro::utils

/*
 * Splits, trims and parses the text that commands print. Trimming and field splitting share one
 * walk over UTF-8 characters, which tells their callbacks where each character lies and whether it
 * is white space. Results of type string_view point into the caller's text, which must outlive
 * them.
 */
#include "system/command_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "utils/json_text.h"

namespace keldaro::system {
namespace {

// The code point of the UTF-8 sequence of `len` bytes at the start of `s`.
char32_t decodeRune(std::string_view s, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (len) {
    case 1: return b(0);
    // For example, the bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

// Unicode's White_Space property.
bool isSpaceRune(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Calls `visit(start, length, isSpace)` for each character of `text`; a byte that starts no valid
// UTF-8 sequence is one character and never a space.
template <class Visit>
void forEachRune(std::string_view text, Visit visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utils::detail::utf8SequenceLength(text.substr(i));
    // The length is tested first because decodeRune would take 0 for a four-byte sequence and
    // might read past the end.
    bool space = len != 0 && isSpaceRune(decodeRune(text.substr(i), len));
    if (len == 0) len = 1;
    visit(i, len, space);
    i += len;
  }
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  // Starting crossed over, these stay so when no visible character is met, which yields the empty
  // view. For " ab " they end as 1 and 3.
  std::size_t begin = text.size();
  std::size_t end = 0;
  forEachRune(text, [&](std::size_t at, std::size_t len, bool space) {
    if (space) return;
    begin = std::min(begin, at);
    end = at + len;
  });
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  // npos means that no field is open; leading and repeated spaces therefore add no empty fields.
  std::size_t start = std::string_view::npos;
  forEachRune(text, [&](std::size_t at, std::size_t, bool space) {
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  });
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : splitLines(text)) {
    // Trimming also takes off the "\r" of a "\r\n" line end.
    line = trimUnicodeSpace(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerAscii(a) == lowerAscii(b);
}

std::optional<int64_t> parseWholeNumber(std::string_view text) {
  // from_chars takes a leading "-" but no "+", so the plus is removed here. "+-5" keeps its plus
  // and is refused, as is a lone "+".
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text as in "12k"; `ec` reports values outside int64_t.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    // At npos this takes the whole rest. "a\n" gives "a" and an empty line, and empty text gives
    // one empty line.
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Infinities and NaN are not numbers here.
std::optional<double> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reads "inf" and "nan" without an error, hence the extra test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace keldaro::system

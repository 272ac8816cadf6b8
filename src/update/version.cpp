/*
 * Orders two dotted version strings by cutting each into parts, reading the parts as numbers and
 * letting the first unequal pair decide.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "utils/ascii_space.h"

namespace keldaro::update {
namespace {

// The views point into the caller's text, so that must outlive them. There is at least one part:
// "" gives one empty part, and "1..2" gives "1", "" and "2".
std::vector<std::string_view> parts(std::string_view v) {
  v = utils::trimAsciiSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t dot = v.find('.', start);
    out.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// The part as a whole decimal number, or 0.
long long number(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  long long value = 0;
  if (digits.empty()) return 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "2-beta" stops before its end and an oversized number sets ec; both count as 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return negative ? -value : value;
}

}  // namespace

int compareVersion(std::string_view a, std::string_view b) {
  auto pa = parts(a);
  auto pb = parts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros: "1.2" equals "1.2.0", while "1.10" beats "1.9"
    // because 10 > 9.
    long long x = i < pa.size() ? number(pa[i]) : 0;
    long long y = i < pb.size() ? number(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace keldaro::update

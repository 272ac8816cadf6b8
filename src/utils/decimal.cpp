/*
 * Parses a signed decimal integer in one pass, building an unsigned magnitude against a limit
 * chosen by the sign and applying the sign last.
 */
#include "utils/decimal.h"

#include <limits>

namespace keldaro::utils {

ParsedDecimal parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {0, DecimalError::Syntax};
  // Accumulated as a magnitude, so the most negative value needs no special case.
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  const uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    // Checked before the overflow test, so a bad character after too many digits still gives
    // Syntax, not Range.
    if (c < '0' || c > '9') return {0, DecimalError::Syntax};
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: at 922337203685477580 a next digit 7 still fits
    // the positive limit, 8 does not.
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;  // keep checking the syntax of the rest
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) {
    return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(), DecimalError::Range};
  }
  // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is returned
  // directly.
  if (negative) return {magnitude == kMaxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude)};
  return {static_cast<int64_t>(magnitude)};
}

}  // namespace keldaro::utils

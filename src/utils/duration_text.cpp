/*
 * Writes a nanosecond count as text from its smallest unit upwards: the fraction digits are split
 * off first, then the whole units are put in front.
 */
#include "utils/duration_text.h"

namespace keldaro::utils {
namespace {

// Appends v's lowest `prec` digits as a fraction without trailing zeros (nothing when all zero)
// and returns v with those digits removed.
uint64_t fraction(std::string& tail, uint64_t v, int prec) {
  // With v = 1500 and prec = 3 the digits come out as 0, 0, 5; the zeros are skipped, the tail
  // gains ".5" and 1 is returned.
  std::string digits;
  bool any = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    any = any || digit != 0;
    if (any) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (any) tail = "." + digits + tail;
  return v;
}

}  // namespace

std::string durationText(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  bool negative = nanoseconds < 0;
  // Negated as unsigned, since the most negative int64 has no positive counterpart.
  uint64_t u = negative ? uint64_t(0) - uint64_t(nanoseconds) : uint64_t(nanoseconds);
  std::string out;
  if (u < 1'000'000'000ULL) {
    std::string tail;
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      tail = "µs";
      u = fraction(tail, u, 3);
      out = std::to_string(u) + tail;
    } else {
      tail = "ms";
      u = fraction(tail, u, 6);
      out = std::to_string(u) + tail;
    }
  } else {
    std::string tail = "s";
    u = fraction(tail, u, 9);
    // For 90.25 s, u is now 90: this gives "30.25s", and the remaining 1 makes it "1m30.25s".
    out = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      // Hours are not split further, so two days read "48h0m0s".
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace keldaro::utils

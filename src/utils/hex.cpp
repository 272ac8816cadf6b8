/*
 * Turns raw bytes into hex text in input order through a digit table.
 */
#include "utils/hex.h"

namespace keldaro::utils {

std::string lowerHex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High nibble first, zero included: 0x0a gives "0a".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace keldaro::utils

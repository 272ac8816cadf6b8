/*
 * Escapes a query value byte by byte, so one multi-byte UTF-8 character becomes several %XX
 * groups.
 */
#include "utils/form_encode.h"

namespace keldaro::utils {

std::string formEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3 / 2);
  // Unsigned, so that c >> 4 stays within 0..15 for bytes from 0x80 up: 0xE9 gives "%E9".
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace keldaro::utils

/*
 * Converts between bytes and padded Base64 text, three bytes to four characters at a time.
 * Encoding indexes the alphabet, decoding looks up the inverse table built from it at compile
 * time. The decoder runs a fast loop over clean groups of four and drops to a careful loop for one
 * group when it meets a line break, padding, a bad byte or the end of the input, then tries the
 * fast loop again.
 */
#include "utils/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace keldaro::utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet value of each byte, -1 for bytes outside the alphabet: one lookup per byte, since the
// fetch proxy decodes whole pages of it.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

int base64Value(char c) { return kValues[static_cast<unsigned char>(c)]; }

std::unexpected<Error> corruptBase64(std::size_t offset) {
  return fail(fmt::format("illegal base64 data at input byte {}", offset), ErrorKind::InvalidArgument);
}

}  // namespace

std::string encodeBase64(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Goes through uint8_t because char may be signed, and a byte from 0x80 up would otherwise
    // spread its sign over the upper bits.
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    // One leftover byte fills two characters and takes "==", two fill three and take "=".
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view src) {
  // Every quantum of four characters gives at most three bytes.
  std::string out(src.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  std::size_t si = 0;
  auto skipLineBreaks = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
  };
  for (;;) {
    // The common case: four characters of the alphabet.
    while (si + 4 <= src.size()) {
      int a = base64Value(src[si]), b = base64Value(src[si + 1]), c = base64Value(src[si + 2]), d = base64Value(src[si + 3]);
      // The table's -1 has its top bit set, so one test on the OR catches a bad byte among the
      // four.
      if ((a | b | c | d) < 0) break;
      uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
      out[n] = char(v >> 16 & 0xff);
      out[n + 1] = char(v >> 8 & 0xff);
      out[n + 2] = char(v & 0xff);
      n += 3;
      si += 4;
    }
    std::array<uint32_t, 4> quantum{};
    int length = 4;  // sextets in this quantum
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) {
          out.resize(n);
          return out;
        }
        // Input ended inside a group: for "QUJ" both si and j are 3, so byte 0 is reported.
        return corruptBase64(si - std::size_t(j));
      }
      char in = src[si++];
      if (int v = base64Value(in); v >= 0) {
        quantum[std::size_t(j)] = uint32_t(v);
        continue;
      }
      if (in == '\n' || in == '\r') {
        // A line break fills no place in the group, so this cancels the loop's increment.
        --j;
        continue;
      }
      // Padding can stand only in the third or fourth place, as one sextet holds less than a byte.
      if (in != '=' || j < 2) return corruptBase64(si - 1);
      if (j == 2) {  // a second '=' must follow
        skipLineBreaks();
        if (si == src.size()) return corruptBase64(src.size());
        if (src[si] != '=') return corruptBase64(si - 1);
        ++si;
      }
      skipLineBreaks();
      if (si < src.size()) return corruptBase64(si);
      // j sextets came before the padding: "QQ==" leaves 2 and yields one byte, "QUI=" leaves 3
      // and yields two.
      length = j;
      last = true;
      break;
    }
    uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out[n++] = char(v >> 16 & 0xff);
    if (length >= 3) out[n++] = char(v >> 8 & 0xff);
    if (length == 4) out[n++] = char(v & 0xff);
    if (last) {
      out.resize(n);
      return out;
    }
  }
}

}  // namespace keldaro::utils

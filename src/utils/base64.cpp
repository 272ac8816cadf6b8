#include "utils/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace keldaro::utils {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> corruptBase64(std::size_t offset) {
  return fail(fmt::format("illegal base64 data at input byte {}", offset), ErrorKind::InvalidArgument);
}

}  // namespace

std::string encodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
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
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  auto skipLineBreaks = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
  };
  for (;;) {
    std::array<uint32_t, 4> quantum{};
    int length = 4;  // sextets in this quantum
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        return corruptBase64(si - std::size_t(j));
      }
      char in = src[si++];
      if (int v = base64Value(in); v >= 0) {
        quantum[std::size_t(j)] = uint32_t(v);
        continue;
      }
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (in != '=' || j < 2) return corruptBase64(si - 1);
      if (j == 2) {  // a second '=' must follow
        skipLineBreaks();
        if (si == src.size()) return corruptBase64(src.size());
        if (src[si] != '=') return corruptBase64(si - 1);
        ++si;
      }
      skipLineBreaks();
      if (si < src.size()) return corruptBase64(si);
      length = j;
      last = true;
      break;
    }
    uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += char(v >> 16 & 0xff);
    if (length >= 3) out += char(v >> 8 & 0xff);
    if (length == 4) out += char(v & 0xff);
    if (last) return out;
  }
}

}  // namespace keldaro::utils

#include "http/utf8.h"

#include <cstddef>

#include "http/websocket.h"

namespace keldaro::http {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a byte says about the character it starts: its length in bytes (0: it starts none) and
// the range of the byte after it. The narrowed ranges after E0, ED, F0 and F4 are what exclude
// overlong forms, surrogates and code points past U+10FFFF.
struct Lead {
  std::size_t length;
  unsigned char lo;
  unsigned char hi;
};

constexpr Lead leadOf(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};  // continuation bytes, and C0/C1 which only start overlong forms
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

enum class Start { Whole, Cut, Invalid };

// Classifies the character at the front of `s` (not empty). For Whole, `length` receives its
// size; Cut means `s` ends inside a character that is valid so far.
Start classify(std::string_view s, std::size_t& length) {
  const Lead lead = leadOf(static_cast<unsigned char>(s[0]));
  if (lead.length == 0) return Start::Invalid;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (i == s.size()) return Start::Cut;
    const auto c = static_cast<unsigned char>(s[i]);
    const unsigned char lo = i == 1 ? lead.lo : 0x80;
    const unsigned char hi = i == 1 ? lead.hi : 0xBF;
    if (c < lo || c > hi) return Start::Invalid;
  }
  length = lead.length;
  return Start::Whole;
}

// Appends the valid form of `bytes` to `out` and returns how many bytes it consumed: all of
// them, or all but a cut character at the end when `keepCut`. Runs of valid text are copied in
// one piece: terminal output is mostly that.
std::size_t appendValid(std::string& out, std::string_view bytes, bool keepCut) {
  std::size_t runStart = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t length = 1;
    const Start start = classify(bytes.substr(pos), length);
    if (start == Start::Whole) {
      pos += length;
      continue;
    }
    out.append(bytes.substr(runStart, pos - runStart));
    if (start == Start::Cut && keepCut) return pos;
    out.append(kReplacement);
    runStart = ++pos;
  }
  out.append(bytes.substr(runStart, pos - runStart));
  return pos;
}

}  // namespace

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendValid(out, bytes, false);
  return out;
}

std::string takeWholeUtf8(std::string& pending) {
  std::string out;
  out.reserve(pending.size());
  pending.erase(0, appendValid(out, pending, true));
  return out;
}

Result<void> Utf8FrameWriter::write(std::string_view bytes) {
  pending_.append(bytes);
  std::string text = takeWholeUtf8(pending_);
  if (text.empty()) return {};
  return socket_->writeText(text);
}

Result<void> Utf8FrameWriter::flush() {
  if (pending_.empty()) return {};
  std::string text = toValidUtf8(pending_);
  pending_.clear();
  return socket_->writeText(text);
}

}  // namespace keldaro::http

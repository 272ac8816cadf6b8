/*
 * Turns fetched page bytes into UTF-8 and pulls the title out of HTML. decodeToUTF8 looks for a
 * charset label, first in the content type and then in the start of the body, and sends the bytes
 * through decodeGB for the three GB labels. Both patterns are compiled on first use and then
 * shared by later calls.
 */
#include "browser/decode.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

#include <re2/re2.h>

#include "browser/latin1.h"
#include "utils/ascii_space.h"

namespace keldaro::browser {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kCharsetSniffBytes = 4096;

const RE2& charsetPattern() {
  static const RE2 re(R"re((?i)charset\s*=\s*["']?\s*([a-z0-9\-_]+))re", latin1Options());
  return re;
}

const RE2& titlePattern() {
  // The "s" flag lets a title run over several lines, and the lazy group stops at the first
  // closing tag.
  static const RE2 re(R"re((?is)<title[^>]*>(.*?)</title>)re", latin1Options());
  return re;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

std::string charsetLabel(std::string_view text) {
  std::string label;
  if (!RE2::PartialMatch(text, charsetPattern(), &label)) return "";
  return utils::lowerAscii(label);
}

}  // namespace

Result<std::string> decodeGB(std::string_view bytes) {
  iconv_t raw = iconv_open("UTF-8", "GB18030");
  if (raw == reinterpret_cast<iconv_t>(-1)) {
    return std::unexpected(Error("iconv 不支持 GB18030", ErrorKind::Unsupported));
  }
  // Taken over only after the failure check, so the invalid descriptor is never closed.
  std::unique_ptr<void, IconvCloser> cd(raw);

  std::string out;
  // A two-byte character usually becomes three bytes of UTF-8, hence 3/2: 1000 bytes reserve 1516.
  out.reserve(bytes.size() * 3 / 2 + 16);
  char buffer[16384];
  // iconv takes char*, though it never writes through the input pointer.
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t rc = iconv(raw, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, outPtr - buffer);
    if (rc != static_cast<size_t>(-1)) continue;
    // The buffer was full; iconv has already moved the input on, so the next round resumes there.
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno == EINVAL) break;  // a sequence cut off at the end
    // EILSEQ: skip the lead byte only; what follows may start a valid sequence.
    ++in;
    --inLeft;
    iconv(raw, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string decodeToUTF8(std::string_view body, std::string_view contentType) {
  std::string label = charsetLabel(contentType);
  if (label.empty()) {
    label = charsetLabel(body.substr(0, kCharsetSniffBytes));
  }
  if (label == "gbk" || label == "gb2312" || label == "gb18030") {
    auto text = decodeGB(body);
    // When the converter is missing, control falls through and the bytes are returned undecoded.
    if (text) return std::move(*text);
  }
  return std::string(body);
}

std::string extractTitle(std::string_view html) {
  std::string title;
  if (!RE2::PartialMatch(html, titlePattern(), &title)) return "";
  return std::string(utils::trimAsciiSpace(title));
}

}  // namespace keldaro::browser

/*
 * Builds the header value in two passes over the same bytes, one for the bare name and one for the
 * encoded form.
 */
#include "http/content_disposition.h"

#include <fmt/format.h>

namespace keldaro::http {

namespace {

// RFC 8187 attr-char: what may stand unencoded in an ext-value.
bool isAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string attachmentDisposition(std::string_view name) {
  std::string out = "attachment; filename=";
  for (unsigned char c : name) out += (c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
  out += "; filename*=UTF-8''";
  for (unsigned char c : name) {
    if (isAttrChar(c)) {
      out += static_cast<char>(c);
    } else {
      // Bytes are encoded singly, so a UTF-8 "é" (C3 A9) becomes %C3%A9 and a space becomes %20.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace keldaro::http

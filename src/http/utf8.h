#pragma once

#include <string>
#include <string_view>

namespace keldaro::http {

// UTF-8 repair, one U+FFFD per bad byte: each byte that does not belong to a valid character
// (a stray continuation byte, an overlong form, a surrogate, a code point past U+10FFFF, a cut
// sequence) becomes one U+FFFD, and decoding resumes at the next byte.

// `bytes` with every invalid byte replaced by U+FFFD; an unfinished character at the end counts
// as invalid.
std::string toValidUtf8(std::string_view bytes);

// Removes the whole characters at the front of `pending` and returns them, invalid bytes replaced
// as toValidUtf8() does. What stays in `pending` is the start of a character cut at the end
// (0 to 3 bytes), which the next chunk of the stream may complete.
std::string takeWholeUtf8(std::string& pending);

}  // namespace keldaro::http

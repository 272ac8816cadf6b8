#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace keldaro::browser {

// `bytes` decoded as GB18030 (a superset of GBK and GB2312) into UTF-8, with glibc's iconv. A
// byte that starts no valid sequence, and a sequence cut off at the end, each become U+FFFD, so
// one bad byte costs one character, not the page. Fails only when iconv lacks the charset.
[[nodiscard]] Result<std::string> decodeGB(std::string_view bytes);

// The body as UTF-8 text: decoded from GB18030 when the charset label (from `contentType`, else
// from the first 4096 bytes of the body, as a meta tag) is gbk, gb2312 or gb18030; otherwise the
// bytes as they are.
std::string decodeToUTF8(std::string_view body, std::string_view contentType);

// The text of the first <title> element, trimmed; "" when there is none.
std::string extractTitle(std::string_view html);

}  // namespace keldaro::browser

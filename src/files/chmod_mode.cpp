/*
 * Turns typed octal text into permission bits, checking the length before the digits and the range
 * last.
 */
#include "files/chmod_mode.h"

#include <string>

#include "utils/ascii_space.h"
#include "utils/quote.h"

namespace keldaro::files {

Result<uint32_t> parseChmodMode(std::string_view text) {
  std::string_view rest = utils::trimAsciiSpace(text);
  if (rest.starts_with("0o")) rest.remove_prefix(2);
  if (rest.starts_with("0O")) rest.remove_prefix(2);
  if (rest.empty() || rest.size() > 4) {
    return fail("权限格式错误: " + utils::goQuote(rest), ErrorKind::InvalidArgument);
  }
  uint32_t mode = 0;
  for (char c : rest) {
    if (c < '0' || c > '7') return fail("权限必须为八进制 000-777: " + utils::goQuote(rest), ErrorKind::InvalidArgument);
    // "755" builds up as 7, 61, 493, which is 0755. Four digits can pass the length check and
    // still be too large: "1000" gives 512, above 511.
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  if (mode > 0777) return fail("权限超出范围 (最大 777): " + utils::goQuote(rest), ErrorKind::InvalidArgument);
  return mode;
}

}  // namespace keldaro::files

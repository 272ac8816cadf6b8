#pragma once

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace keldaro::files {

// Permission bits (at most 0777) from the text a user typed: white space trimmed, one "0o" and
// then one "0O" prefix dropped, then one to four octal digits ("7", "644", "0755", "0o755").
// Failures (ErrorKind::InvalidArgument), with the rest after the prefixes in Go's %q form:
//   "权限必须为八进制 000-777: %q"   not octal digits only
//   "权限超出范围 (最大 777): %q"    0o1000 or more
//   "权限格式错误: %q"              nothing left, or more than four characters
[[nodiscard]] Result<uint32_t> parseChmodMode(std::string_view text);

}  // namespace keldaro::files

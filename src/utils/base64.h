#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace keldaro::utils {

// Standard padded Base64 (RFC 4648, "+/").
std::string encodeBase64(std::string_view in);
// Line breaks (\r, \n) anywhere are skipped, as MIME-wrapped text has them; any other byte
// outside the alphabet, missing or misplaced padding and bytes after the padding fail with
// "illegal base64 data at input byte N" (ErrorKind::InvalidArgument).
[[nodiscard]] Result<std::string> decodeBase64(std::string_view src);

}  // namespace keldaro::utils

#pragma once

#include <span>
#include <string>

namespace keldaro::utils {

// `bytes` as lower-case hex, two digits a byte.
[[nodiscard]] std::string lowerHex(std::span<const unsigned char> bytes);

}  // namespace keldaro::utils

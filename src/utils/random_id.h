#pragma once

#include <cstddef>
#include <string>

namespace keldaro::utils {

// `bytes` bytes from the operating system's cryptographic random source, as lower-case hex
// (2 * bytes characters).
std::string randomHex(std::size_t bytes);

}  // namespace keldaro::utils

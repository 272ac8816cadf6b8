#pragma once

#include <string>
#include <string_view>

namespace keldaro::utils {

// One value of a URL-form-encoded query: spaces as "+", everything but ASCII letters, digits and
// "-_.~" as %XX with upper-case hex digits.
[[nodiscard]] std::string formEncode(std::string_view value);

}  // namespace keldaro::utils

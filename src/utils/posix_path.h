#pragma once

#include <string>
#include <string_view>

namespace keldaro::utils {

// Lexical clean-up of a slash-separated path: one slash between elements, no "." elements, ".."
// folded with the element before it (and dropped at the root); "" becomes ".".
std::string cleanPath(std::string_view path);

// The last element after trailing slashes are dropped; "/" for a path of slashes, "." for "".
std::string baseName(std::string_view path);

// Everything but the last element, cleaned; "." when there is no slash.
std::string dirName(std::string_view path);

}  // namespace keldaro::utils

#pragma once

#include <string_view>

namespace keldaro::update {

// -1, 0 or 1 as version `a` is older than, the same as or newer than `b`. Surrounding white space
// and one leading "v" are dropped; the dot-separated parts compare as decimal integers with an
// optional sign, a missing part or one that is no number counting as 0 (so "1.2-beta" is 1.0).
int compareVersion(std::string_view a, std::string_view b);

}  // namespace keldaro::update

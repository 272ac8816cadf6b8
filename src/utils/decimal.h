#pragma once

#include <cstdint>
#include <string_view>

namespace keldaro::utils {

enum class DecimalError { None, Syntax, Range };

struct ParsedDecimal {
  int64_t value = 0;
  DecimalError error = DecimalError::None;
};

// A strict base-10 integer: an optional '+' or '-', then one or more ASCII digits, nothing else
// (no blanks, prefixes or '_'). Beyond int64 the value is the nearest limit with Range; a syntax
// error gives 0.
ParsedDecimal parseDecimal(std::string_view text);

}  // namespace keldaro::utils

#pragma once

#include <string>
#include <string_view>

namespace keldaro::ssh {

// `value` as one single-quoted shell word: each ' inside becomes '\'' and "" becomes ''.
inline std::string shellQuoteSingle(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace keldaro::ssh

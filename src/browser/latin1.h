#pragma once

#include <re2/re2.h>

namespace keldaro::browser {

// Pattern options for page bytes: Latin-1, so that bytes that are not (or not yet known to be)
// UTF-8 never stop a match; the patterns themselves are ASCII. Errors are not logged: every
// pattern is a constant checked by the tests.
inline RE2::Options latin1Options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace keldaro::browser

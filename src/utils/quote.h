#pragma once

#include <string>
#include <string_view>

namespace keldaro::utils {

// `bytes` in double quotes the way Go's %q writes a string: '"' and '\\' get a backslash,
// printable Unicode stays as it is, \a \b \f \n \r \t \v by name, other control bytes and every
// byte of invalid UTF-8 as \xNN, other non-printable characters as \uNNNN or \UNNNNNNNN.
// Printable means a letter, mark, number, punctuation or symbol of Unicode 15.0, or ' '.
std::string goQuote(std::string_view bytes);

// `text` with the five characters that mark up HTML written as references: "&amp;", "&lt;",
// "&gt;", "&#34;" and "&#39;", so it reads as text inside an element or a quoted attribute.
std::string htmlEscape(std::string_view text);

}  // namespace keldaro::utils

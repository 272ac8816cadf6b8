#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldaro::browser {

// Resolves a reference found in a fetched page against the page's absolute address, by the
// relative-reference rules of RFC 3986, read leniently the way browsers read real pages: tabs and
// line breaks inside the reference are dropped, backslashes count as slashes before the query,
// "http:path" with the base's own scheme is relative, and spaces, quotes, angle brackets and
// non-ASCII bytes come back percent-encoded so that the result is one clean operand for curl.
//
// Answers nothing (the reference stays as the page wrote it) when the reference is empty, a
// fragment ("#..."), a data:, javascript:, mailto:, tel:, about: or blob: address, cannot be read
// as an address (control characters, a bad host or port), or resolves to a scheme other than
// http or https. Scheme and host come back lower-cased; an empty path with a host becomes "/".
[[nodiscard]] std::optional<std::string> resolveURL(std::string_view pageAddress,
                                                    std::string_view reference);

}  // namespace keldaro::browser

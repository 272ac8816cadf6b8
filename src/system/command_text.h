#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldaro::system {

// Reading what remote commands print. Command output may carry any Unicode white space (a
// locale's no-break space in a date, an ideographic space in a name), so these split and trim on
// Unicode's White_Space property; a byte that starts no valid UTF-8 sequence is never a space.

// `text` without leading and trailing white space, Unicode's included (U+00A0, U+3000, ...).
std::string_view trimUnicodeSpace(std::string_view text);
// The runs of non-white-space in `text`.
std::vector<std::string_view> splitFields(std::string_view text);
// The lines of `text` split on "\n", each trimmed, empty ones dropped.
std::vector<std::string> nonEmptyLines(std::string_view text);
// The lines of `text` split on "\n", untrimmed; a text without "\n" is one line.
std::vector<std::string_view> splitLines(std::string_view text);
// True iff `a` and `b` are equal ignoring ASCII case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// `s` with ASCII letters in lower case.
std::string lowerAscii(std::string_view s);
// The whole of `text` as a decimal integer (an optional sign first); nothing else accepted.
std::optional<int64_t> parseWholeNumber(std::string_view text);
// The whole of `text` as a finite decimal number such as "12.5" (an optional sign first).
std::optional<double> parseDecimal(std::string_view text);

}  // namespace keldaro::system

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.h"

namespace keldaro::utils {

// Encodes `v` as compact JSON text, byte for byte in the form our clients parse and compare:
//  - objects in their own key order: declaration order for ordered_json records, sorted bytewise
//    for nlohmann::json (std::map) map-like answers;
//  - strings escape `"` `\` as such, \n \r \t by name, other bytes below 0x20 as \u00xx, `<` `>`
//    `&` as \u003c \u003e \u0026 and U+2028 U+2029 as \u2028 \u2029; other text is written raw,
//    and each byte that does not start a valid UTF-8 sequence becomes \ufffd;
//  - numbers: integers as they are, floats in their shortest round-trip form, plain decimal when
//    1e-6 <= |x| < 1e21 ("100", "0.000001", "-0"), otherwise with an exponent ("1e-7", "1e+21").
// Fails, with nothing written, on NaN and infinities ("json: unsupported value: NaN", "+Inf",
// "-Inf") and on binary values. Never throws.
[[nodiscard]] Result<std::string> encodeJson(const nlohmann::ordered_json& v);
[[nodiscard]] Result<std::string> encodeJson(const nlohmann::json& v);

// The same text laid out for files people read: one element per line, two spaces per level,
// ": " after keys, "[]" and "{}" for empty containers; no final line feed.
[[nodiscard]] Result<std::string> encodeJsonIndented(const nlohmann::ordered_json& v);
[[nodiscard]] Result<std::string> encodeJsonIndented(const nlohmann::json& v);

// Appends `s` as a JSON string, quotes included, escaped as encodeJson escapes strings: for an
// answer too large to go through a JSON value, whose text is written straight into the answer.
void appendJsonString(std::string& out, std::string_view s);
// The number of bytes appendJsonString(out, s) appends.
[[nodiscard]] std::size_t jsonStringLength(std::string_view s);

namespace detail {
// Length of the well-formed UTF-8 sequence that starts `s` (1 to 4), or 0 when the first byte
// does not start one: overlong forms, surrogates, values past U+10FFFF and truncated sequences
// all count as one invalid byte. `s` must not be empty. Shared with the request binder, which
// turns such bytes into U+FFFD the same way.
std::size_t utf8SequenceLength(std::string_view s);
}  // namespace detail

}  // namespace keldaro::utils

#include "utils/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace keldaro::utils {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Counts what appendString would write, so that an answer can be made in one allocation.
struct LengthOnly {
  std::size_t size = 0;
  void push_back(char) { ++size; }
  void append(std::string_view text) { size += text.size(); }
};

template <class Out>
void appendString(Out& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t plainFrom = 0;  // start of the run of bytes copied as they are
  auto flush = [&](std::size_t end) { out.append(s.substr(plainFrom, end - plainFrom)); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* esc = nullptr;
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        // Escaped so that a JSON answer is safe to embed in HTML.
        case '<': esc = "\\u003c"; break;
        case '>': esc = "\\u003e"; break;
        case '&': esc = "\\u0026"; break;
        default: break;
      }
      if (esc == nullptr && c >= 0x20) {
        ++i;
        continue;
      }
      flush(i);
      if (esc != nullptr) {
        out.append(esc);
      } else {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      }
      plainFrom = ++i;
      continue;
    }
    std::size_t n = detail::utf8SequenceLength(s.substr(i));
    if (n == 0) {
      flush(i);
      out.append("\\ufffd");
      plainFrom = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      flush(i);
      out.append(s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      plainFrom = i + 3;
    }
    i += n;
  }
  flush(s.size());
  out.push_back('"');
}

// Shortest digits that round-trip, laid out as plain decimal when 1e-6 <= |x| < 1e21 and with a
// trimmed exponent otherwise. to_chars' own fixed form prints every digit of large values
// (1.2345678901234568e20 as "123456789012345683968"), so the layout is done here from the
// scientific form's digits.
void appendFloat(std::string& out, double x) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "-1.2345e+20"
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);

  if (negative) out.push_back('-');
  double a = std::fabs(x);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    // Out of the plain range the exponent has at least two digits when positive ("1e+21") and
    // as few as needed when negative ("1e-7").
    out.append(std::to_string(exponent < 0 ? -exponent : exponent));
    return;
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  auto intLen = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= intLen) {
    out.append(digits);
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out.push_back('.');
    out.append(digits, intLen);
  }
}

template <class Int>
void appendInteger(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// `indent` < 0: compact. Otherwise each element on its own line, indented by two spaces per level
// below `indent`, and ": " after keys; empty arrays and objects stay "[]" and "{}".
template <class BasicJson>
[[nodiscard]] Result<void> encodeValue(const BasicJson& v, std::string& out, int indent = -1) {
  using nlohmann::detail::value_t;
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(2 * level), ' ');
  };
  switch (v.type()) {
    case value_t::null:
      out.append("null");
      return {};
    case value_t::boolean:
      out.append(v.template get<bool>() ? "true" : "false");
      return {};
    case value_t::number_integer:
      appendInteger(out, v.template get<std::int64_t>());
      return {};
    case value_t::number_unsigned:
      appendInteger(out, v.template get<std::uint64_t>());
      return {};
    case value_t::number_float: {
      double x = v.template get<double>();
      if (std::isnan(x)) return fail("json: unsupported value: NaN");
      if (std::isinf(x)) return fail(x > 0 ? "json: unsupported value: +Inf"
                                           : "json: unsupported value: -Inf");
      appendFloat(out, x);
      return {};
    }
    case value_t::string:
      appendString(out, v.template get_ref<const typename BasicJson::string_t&>());
      return {};
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(indent + 1);
        auto r = encodeValue(item, out, indent < 0 ? -1 : indent + 1);
        if (!r) return r;
      }
      if (indent >= 0 && !first) newline(indent);
      out.push_back(']');
      return {};
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(indent + 1);
        appendString(out, key);
        out.append(indent >= 0 ? ": " : ":");
        auto r = encodeValue(item, out, indent < 0 ? -1 : indent + 1);
        if (!r) return r;
      }
      if (indent >= 0 && !first) newline(indent);
      out.push_back('}');
      return {};
    }
    case value_t::binary:
      return fail("json: unsupported type: binary");
    case value_t::discarded:
      break;
  }
  return fail("json: unsupported value: discarded");
}

template <class BasicJson>
[[nodiscard]] Result<std::string> encode(const BasicJson& v, int indent = -1) {
  std::string out;
  auto r = encodeValue(v, out, indent);
  if (!r) return fail(std::move(r.error()));
  return out;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) { appendString(out, s); }

std::size_t jsonStringLength(std::string_view s) {
  LengthOnly counter;
  appendString(counter, s);
  return counter.size;
}

Result<std::string> encodeJson(const nlohmann::ordered_json& v) { return encode(v); }
Result<std::string> encodeJson(const nlohmann::json& v) { return encode(v); }
Result<std::string> encodeJsonIndented(const nlohmann::ordered_json& v) { return encode(v, 0); }
Result<std::string> encodeJsonIndented(const nlohmann::json& v) { return encode(v, 0); }

namespace detail {

std::size_t utf8SequenceLength(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;       // overlong
    else if (c == 0xed) hi = 0x9f;  // surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;       // overlong
    else if (c == 0xf4) hi = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if ((at(i) & 0xc0) != 0x80) return 0;
  }
  return n;
}

}  // namespace detail
}  // namespace keldaro::utils

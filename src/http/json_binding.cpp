#include "http/json_binding.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/json_text.h"

namespace keldaro::http::detail {
namespace {

using Kind = JsonNode::Kind;

// Nesting deeper than this is refused. A raw value is later walked by recursive code (nlohmann's
// copy and dump, encodeJson): 10000 levels already overflow an 8 MiB stack in sanitizer builds,
// and no client nests anywhere near 1000.
constexpr std::size_t kMaxDepth = 1000;

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// A byte as a quoted character in a syntax error: 'x', '\n', '\x01', or for bytes from 0x80 the
// Latin-1 letter ('Ã' for 0xc3), the form clients already see in these messages.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  if (c < 0x80) return fmt::format("'\\x{:02x}'", c);
  if (c < 0xa0 || c == 0xad) return fmt::format("'\\u{:04x}'", c);
  std::string s = "'";
  appendUtf8(s, c);
  s.push_back('\'');
  return s;
}

// Reads the first JSON value of a body. Open containers are kept on a stack rather than by
// recursion, so the depth limit is the only bound on nesting.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<JsonNode> parse() {
    skipSpace();
    if (atEnd()) return fail("empty request body", ErrorKind::InvalidArgument);
    JsonNode root;
    JsonNode* slot = &root;  // where the next value goes
    while (true) {
      bool opened = false;
      if (!readValue(*slot, opened)) return fail(std::move(error_));
      if (opened) {
        if (!firstChild(slot)) return fail(std::move(error_));
        if (slot != nullptr) continue;
      }
      // A value is complete: close the containers it completes, then find the next slot.
      slot = nullptr;
      while (slot == nullptr) {
        if (open_.empty()) return root;  // what follows the first value is not read
        if (!nextChild(slot)) return fail(std::move(error_));
      }
    }
  }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }
  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // Set error_ and return false.
  bool syntaxError(std::string_view context) {
    error_ = Error(fmt::format("malformed JSON at offset {}: invalid character {} {}", pos_ + 1,
                               quoteChar(static_cast<unsigned char>(peek())), context),
                   ErrorKind::InvalidArgument);
    return false;
  }
  bool endError() {
    error_ = Error(fmt::format("malformed JSON at offset {}: unexpected end of JSON input", in_.size()),
                   ErrorKind::InvalidArgument);
    return false;
  }

  // Reads a value into `node`. A container is opened (pushed, `opened` set) and left for the
  // caller to fill.
  bool readValue(JsonNode& node, bool& opened) {
    skipSpace();
    if (atEnd()) return endError();
    char c = peek();
    switch (c) {
      case '{':
      case '[':
        if (open_.size() >= kMaxDepth) return syntaxError("exceeded max depth");
        ++pos_;
        node.kind = c == '{' ? Kind::Object : Kind::Array;
        open_.push_back(&node);
        opened = true;
        return true;
      case '"':
        node.kind = Kind::String;
        return readString(node.text);
      case 't':
        node.kind = Kind::Boolean;
        node.boolean = true;
        return readLiteral("true");
      case 'f':
        node.kind = Kind::Boolean;
        return readLiteral("false");
      case 'n':
        return readLiteral("null");
      default:
        if (c == '-' || isDigit(c)) {
          node.kind = Kind::Number;
          return readNumber(node.text);
        }
        return syntaxError("looking for beginning of value");
    }
  }

  // Just after a container opened: points `slot` at its first element, or closes it when empty
  // (slot null).
  bool firstChild(JsonNode*& slot) {
    JsonNode& top = *open_.back();
    skipSpace();
    if (atEnd()) return endError();
    char close = top.kind == Kind::Object ? '}' : ']';
    if (peek() == close) {
      ++pos_;
      open_.pop_back();
      slot = nullptr;
      return true;
    }
    return addChild(top, slot);
  }

  // After a value inside the innermost open container: its separator or its end.
  bool nextChild(JsonNode*& slot) {
    JsonNode& top = *open_.back();
    skipSpace();
    if (atEnd()) return endError();
    bool object = top.kind == Kind::Object;
    if (peek() == ',') {
      ++pos_;
      return addChild(top, slot);
    }
    if (peek() == (object ? '}' : ']')) {
      ++pos_;
      open_.pop_back();
      return true;
    }
    return syntaxError(object ? "after object key:value pair" : "after array element");
  }

  // Adds an element to `top` (for an object: reads its key and colon) and points `slot` at it.
  // Elements are only added to the innermost container, so the pointers on open_ stay valid.
  bool addChild(JsonNode& top, JsonNode*& slot) {
    if (top.kind == Kind::Array) {
      slot = &top.items.emplace_back();
      return true;
    }
    skipSpace();
    if (atEnd()) return endError();
    if (peek() != '"') return syntaxError("looking for beginning of object key string");
    std::string key;
    if (!readString(key)) return false;
    skipSpace();
    if (atEnd()) return endError();
    if (peek() != ':') return syntaxError("after object key");
    ++pos_;
    slot = &top.members.emplace_back(std::move(key), JsonNode()).second;
    return true;
  }

  bool readLiteral(std::string_view word) {
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (atEnd()) return endError();
      if (peek() != word[i]) return syntaxError(fmt::format("in literal {} (expecting '{}')", word, word[i]));
    }
    return true;
  }

  void readDigits() {
    while (!atEnd() && isDigit(peek())) ++pos_;
  }

  // Keeps the literal as written: a field's type decides what it may be.
  bool readNumber(std::string& out) {
    std::size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (atEnd()) return endError();
      if (!isDigit(peek())) return syntaxError("in numeric literal");
    }
    if (peek() == '0') {
      ++pos_;
    } else {
      readDigits();
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (atEnd()) return endError();
      if (!isDigit(peek())) return syntaxError("after decimal point in numeric literal");
      readDigits();
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (atEnd()) return endError();
      if (!isDigit(peek())) return syntaxError("in exponent of numeric literal");
      readDigits();
    }
    out.assign(in_.substr(start, pos_ - start));
    return true;
  }

  // Four hex digits after "\u"; pos_ is on the first.
  bool readHex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (atEnd()) return endError();
      int v = hexValue(peek());
      if (v < 0) return syntaxError("in \\u hexadecimal character escape");
      out = out * 16 + static_cast<char32_t>(v);
    }
    return true;
  }

  // A low surrogate escape "\uDC00".."\uDFFF" at pos_, if there is one.
  std::optional<char32_t> lowSurrogateAhead() const {
    if (in_.size() - pos_ < 6 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return std::nullopt;
    char32_t cp = 0;
    for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
      int v = hexValue(in_[i]);
      if (v < 0) return std::nullopt;
      cp = cp * 16 + static_cast<char32_t>(v);
    }
    if (cp < 0xdc00 || cp > 0xdfff) return std::nullopt;
    return cp;
  }

  // A string from its opening quote. Invalid UTF-8 bytes and unpaired surrogate escapes become
  // U+FFFD rather than errors: clients count on such text getting through.
  bool readString(std::string& out) {
    ++pos_;
    while (true) {
      std::size_t run = pos_;
      while (!atEnd()) {
        auto c = static_cast<unsigned char>(peek());
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++pos_;
      }
      out.append(in_.substr(run, pos_ - run));
      if (atEnd()) return endError();
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return syntaxError("in string literal");
      if (c >= 0x80) {
        std::size_t n = utils::detail::utf8SequenceLength(in_.substr(pos_));
        if (n == 0) {
          out.append(kReplacement);
          ++pos_;
        } else {
          out.append(in_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      ++pos_;  // the backslash
      if (atEnd()) return endError();
      char e = peek();
      const char* simple = nullptr;
      switch (e) {
        case '"': simple = "\""; break;
        case '\\': simple = "\\"; break;
        case '/': simple = "/"; break;
        case 'b': simple = "\b"; break;
        case 'f': simple = "\f"; break;
        case 'n': simple = "\n"; break;
        case 'r': simple = "\r"; break;
        case 't': simple = "\t"; break;
        case 'u': break;
        default: return syntaxError("in string escape code");
      }
      ++pos_;
      if (simple != nullptr) {
        out.append(simple);
        continue;
      }
      char32_t cp;
      if (!readHex4(cp)) return false;
      if (cp >= 0xd800 && cp <= 0xdbff) {
        if (auto low = lowSurrogateAhead()) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
          pos_ += 6;
        } else {
          cp = 0xfffd;
        }
      } else if (cp >= 0xdc00 && cp <= 0xdfff) {
        cp = 0xfffd;
      }
      appendUtf8(out, cp);
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<JsonNode*> open_;  // containers begun and not yet closed, innermost last
  Error error_;
};

bool isIntegerLiteral(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

// True iff a literal that from_chars found out of range is too large (rather than too small) in
// magnitude: its leading digit's power of ten is positive.
bool tooLarge(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  std::size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (res.ec != std::errc()) return !negative;  // a huge exponent decides alone
    if (negative) exponent = -exponent;
  }
  std::size_t dot = mantissa.find('.');
  std::string_view intPart = mantissa.substr(0, dot);
  std::size_t lead = intPart.find_first_not_of('0');
  long long power;
  if (lead != std::string_view::npos) {
    power = static_cast<long long>(intPart.size() - lead) - 1;
  } else {
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    power = -static_cast<long long>(frac.find_first_not_of('0')) - 1;
  }
  return power + exponent > 0;
}

// The number a literal stands for; nullopt when it is too large for the type. Too small rounds to
// zero, keeping the sign.
template <class Float>
std::optional<Float> parseFloat(std::string_view s) {
  Float x = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), x);
  if (res.ec == std::errc()) return x;
  if (tooLarge(s)) return std::nullopt;
  return s.front() == '-' ? -Float(0) : Float(0);
}

std::string pathText(const JsonPath* path) {
  std::vector<const JsonPath*> chain;
  for (const JsonPath* p = path; p != nullptr; p = p->parent) chain.push_back(p);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const JsonPath& p = **it;
    if (p.isIndex) {
      out += fmt::format("[{}]", p.index);
    } else {
      if (!out.empty()) out.push_back('.');
      out.append(p.name);
    }
  }
  return out;
}

Error valueError(const JsonPath* path, std::string_view problem) {
  if (path == nullptr) return Error(fmt::format("request body: {}", problem), ErrorKind::InvalidArgument);
  return Error(fmt::format("field \"{}\": {}", pathText(path), problem), ErrorKind::InvalidArgument);
}

Error rangeError(const JsonPath* path, std::string_view literal) {
  return valueError(path, fmt::format("number {} out of range", literal));
}

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

template <class BasicJson>
Result<void> toJsonValue(const JsonNode& v, BasicJson& out, const JsonPath* path) {
  switch (v.kind) {
    case Kind::Null:
      out = nullptr;
      return {};
    case Kind::Boolean:
      out = v.boolean;
      return {};
    case Kind::String:
      out = v.text;
      return {};
    case Kind::Number: {
      const char* b = v.text.data();
      const char* e = b + v.text.size();
      if (isIntegerLiteral(v.text)) {
        std::int64_t n;
        if (auto res = std::from_chars(b, e, n); res.ec == std::errc() && res.ptr == e) {
          out = n;
          return {};
        }
        std::uint64_t u;
        if (auto res = std::from_chars(b, e, u); res.ec == std::errc() && res.ptr == e) {
          out = u;
          return {};
        }
      }
      auto x = parseFloat<double>(v.text);
      if (!x) return fail(rangeError(path, v.text));
      out = *x;
      return {};
    }
    case Kind::Array: {
      out = BasicJson::array();
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        BasicJson item;
        JsonPath at{path, {}, i, true};
        auto r = toJsonValue(v.items[i], item, &at);
        if (!r) return r;
        out.push_back(std::move(item));
      }
      return {};
    }
    case Kind::Object: {
      out = BasicJson::object();
      for (const auto& [key, member] : v.members) {
        BasicJson item;
        JsonPath at{path, key};
        auto r = toJsonValue(member, item, &at);
        if (!r) return r;
        out[key] = std::move(item);  // a later duplicate replaces an earlier one
      }
      return {};
    }
  }
  return {};
}

}  // namespace

Error typeError(const JsonPath* path, std::string_view want, const JsonNode& got) {
  return valueError(path, fmt::format("expected {}, got {}", want, kindName(got.kind)));
}

Error requiredError(const JsonPath& path) {
  return Error(fmt::format("field \"{}\" is required", pathText(&path)), ErrorKind::InvalidArgument);
}

Result<std::int64_t> toSigned(const JsonNode& v, std::int64_t lo, std::int64_t hi, const JsonPath* path) {
  if (v.kind != Kind::Number) return fail(typeError(path, "number", v));
  const char* e = v.text.data() + v.text.size();
  std::int64_t n;
  auto res = std::from_chars(v.text.data(), e, n);
  if (res.ec == std::errc() && res.ptr == e && n >= lo && n <= hi) return n;
  if (!isIntegerLiteral(v.text)) return fail(typeError(path, "integer", v));
  return fail(rangeError(path, v.text));
}

Result<std::uint64_t> toUnsigned(const JsonNode& v, std::uint64_t hi, const JsonPath* path) {
  if (v.kind != Kind::Number) return fail(typeError(path, "number", v));
  const char* e = v.text.data() + v.text.size();
  std::uint64_t n;
  auto res = std::from_chars(v.text.data(), e, n);  // refuses a minus sign, "-0" included
  if (res.ec == std::errc() && res.ptr == e && n <= hi) return n;
  if (!isIntegerLiteral(v.text)) return fail(typeError(path, "integer", v));
  return fail(rangeError(path, v.text));
}

Result<double> toDouble(const JsonNode& v, bool single, const JsonPath* path) {
  if (v.kind != Kind::Number) return fail(typeError(path, "number", v));
  std::optional<double> x;
  if (single) {
    if (auto f = parseFloat<float>(v.text)) x = *f;
  } else {
    x = parseFloat<double>(v.text);
  }
  if (!x) return fail(rangeError(path, v.text));
  return *x;
}

Result<void> toJson(const JsonNode& v, nlohmann::json& out, const JsonPath* path) {
  return toJsonValue(v, out, path);
}

Result<void> toJson(const JsonNode& v, nlohmann::ordered_json& out, const JsonPath* path) {
  return toJsonValue(v, out, path);
}

Result<JsonNode> parseBody(std::string_view body) { return Parser(body).parse(); }

std::string foldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (name.substr(i, 2) == "\xc5\xbf") {  // U+017F LATIN SMALL LETTER LONG S
      out.push_back('S');
      i += 1;
    } else if (name.substr(i, 3) == "\xe2\x84\xaa") {  // U+212A KELVIN SIGN
      out.push_back('K');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace keldaro::http::detail

#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/body_stream.h"
#include "utils/result.h"

namespace keldaro::http {

// Binds a JSON request body into a struct, with the decoding rules our clients were written
// against: lenient where they rely on it (key case, trailing data, bad UTF-8), strict on types.
//
// Example:
//   struct ConnectRequest { std::string host; int port = 0; std::vector<std::string> tags; };
//   const auto kConnectFields = http::JsonFields<ConnectRequest>{
//       http::field("host", &ConnectRequest::host, http::Required),
//       http::field("port", &ConnectRequest::port),
//       http::field("tags", &ConnectRequest::tags),
//   };
//   ConnectRequest req;
//   if (auto r = http::bindJson(ctx.body(), req, kConnectFields); !r) ...  // "bad request: " + message
//
// Decoding:
//  - Only the first JSON value of the body is read; whatever follows it is ignored. A body of
//    nothing but white space is empty. Content-Type is not looked at.
//  - A key names the field spelled the same; failing that, the first field (in list order) whose
//    name matches ignoring ASCII case (U+017F and U+212A count as s and k). Keys naming no field
//    are ignored. Keys are decoded in body order, so of two keys naming one field ("host", then
//    "HOST", or "host" twice) the last wins; a wrong type in the earlier one still fails.
//  - null leaves strings, numbers, booleans and structs as they were, and empties optionals,
//    vectors, maps and raw JSON values.
//  - Strings take JSON strings only; invalid UTF-8 and unpaired surrogate escapes in them become
//    U+FFFD. Booleans take true/false only. Integer fields take integer literals only: 1.5, 2.0
//    and 1e2 are refused, and so are values outside the field's type (-1 for unsigned). Floating
//    fields take any number that fits (one too small becomes 0). Vectors and maps are replaced
//    as a whole; a nested struct keeps the fields its object does not mention.
//  - Supported field types: std::string, bool, the integer types, double, float, nlohmann::json
//    and nlohmann::ordered_json (the value as sent), std::optional, std::vector and
//    std::map<std::string, ...> of any of these, and structs that have their own JsonFields
//    (given to field()).
//
// Rules, checked after decoding:
//  - Required: the key is there, not null, and its value is not "", 0 or false. An empty array or
//    object, or an optional holding 0, passes.
//  - Present: the key is there and not null; "", 0 and false pass.
//  Rules of a nested struct's fields apply wherever that struct is decoded: to each element of a
//  vector of them, each value of a map of them, an optional one that holds a value, and a plain
//  nested struct even when its key is missing (its required fields then fail).
//
// Errors (ErrorKind::InvalidArgument; only the first one is reported), exactly these forms:
//   "empty request body"
//   "malformed JSON at offset N: <reason>"   N = bytes read up to and including the offending
//       byte, or the body's length when it ends early; reasons such as "invalid character '}'
//       looking for beginning of value", "unexpected end of JSON input",
//       "invalid character '[' exceeded max depth" (more than 1000 levels of arrays and
//       objects: code that walks a raw value later, nlohmann's copy and dump among it, recurses,
//       and must fit in a thread's stack in sanitizer builds too)
//   "field \"port\": expected number, got string"   (string, number, boolean, array, object)
//   "field \"port\": expected integer, got number"  (a fraction or exponent for an integer field)
//   "field \"port\": number 70000 out of range"     (the literal as sent)
//   "field \"host\" is required"                    (Required or Present failed)
//   "request body: expected object, got array"     (the body itself has the wrong type)
// A field is named by its declared name, nested struct fields and map keys joined with dots and
// array elements by index: "servers[2].host", "labels.env". Syntax errors come first, then type
// errors in body order (decoding stops at the first), then rules in list order, each field's own
// rule before the fields nested in it. On error, `out` may be partly filled.
//
// Thread safety: a JsonFields is immutable once built; any number of threads may bind with it.

enum class FieldRule { Optional, Required, Present };
inline constexpr FieldRule Required = FieldRule::Required;
inline constexpr FieldRule Present = FieldRule::Present;

template <class S>
class JsonFields;

namespace detail {

// One parsed JSON value of a request body.
struct JsonNode {
  enum class Kind : unsigned char { Null, Boolean, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                                       // a string's value or a number's literal
  std::vector<JsonNode> items;                            // array elements
  std::vector<std::pair<std::string, JsonNode>> members;  // in body order, duplicates kept
};

// Where a value sits, for error messages: a chain from the value up to the body.
struct JsonPath {
  const JsonPath* parent = nullptr;
  std::string_view name;  // field name or map key, unless isIndex
  std::size_t index = 0;
  bool isIndex = false;
};

// Null for `path` means the body itself.
[[nodiscard]] Error typeError(const JsonPath* path, std::string_view want, const JsonNode& got);
[[nodiscard]] Error requiredError(const JsonPath& path);
[[nodiscard]] Result<std::int64_t> toSigned(const JsonNode& v, std::int64_t lo, std::int64_t hi,
                                            const JsonPath* path);
[[nodiscard]] Result<std::uint64_t> toUnsigned(const JsonNode& v, std::uint64_t hi, const JsonPath* path);
[[nodiscard]] Result<double> toDouble(const JsonNode& v, bool single, const JsonPath* path);
[[nodiscard]] Result<void> toJson(const JsonNode& v, nlohmann::json& out, const JsonPath* path);
[[nodiscard]] Result<void> toJson(const JsonNode& v, nlohmann::ordered_json& out, const JsonPath* path);
// The first JSON value of `body`.
[[nodiscard]] Result<JsonNode> parseBody(std::string_view body);
// `name` with ASCII letters upper-cased, and the two non-ASCII letters that fold onto ASCII ones
// (U+017F long s, U+212A Kelvin sign) replaced by them.
std::string foldName(std::string_view name);

// Stands for "no nested struct" in the templates below.
struct NoFields {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsRawJson =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;
template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// True iff a value of type T holds structs of type N somewhere.
template <class T, class N>
constexpr bool holdsStruct() {
  if constexpr (std::is_same_v<T, N>) {
    return true;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value) {
    return holdsStruct<typename T::value_type, N>();
  } else if constexpr (IsStringMap<T>::value) {
    return holdsStruct<typename T::mapped_type, N>();
  } else {
    return false;
  }
}

template <class T, class N>
[[nodiscard]] Result<void> bindValue(const JsonNode& v, T& out, const JsonFields<N>* nested,
                                     const JsonPath* path) {
  using Kind = JsonNode::Kind;
  if constexpr (kIsRawJson<T>) {
    return toJson(v, out, path);
  } else {
    if (v.kind == Kind::Null) {
      if constexpr (IsOptional<T>::value || IsVector<T>::value || IsStringMap<T>::value) out = T{};
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.kind != Kind::String) return fail(typeError(path, "string", v));
      out = v.text;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.kind != Kind::Boolean) return fail(typeError(path, "boolean", v));
      out = v.boolean;
    } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
      auto n = toSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), path);
      if (!n) return fail(std::move(n.error()));
      out = static_cast<T>(*n);
    } else if constexpr (kIsInteger<T>) {
      auto n = toUnsigned(v, std::numeric_limits<T>::max(), path);
      if (!n) return fail(std::move(n.error()));
      out = static_cast<T>(*n);
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
      auto x = toDouble(v, std::is_same_v<T, float>, path);
      if (!x) return fail(std::move(x.error()));
      out = static_cast<T>(*x);
    } else if constexpr (IsOptional<T>::value) {
      if (!out) out.emplace();
      return bindValue(v, *out, nested, path);
    } else if constexpr (IsVector<T>::value) {
      if (v.kind != Kind::Array) return fail(typeError(path, "array", v));
      T items;
      items.reserve(v.items.size());
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        typename T::value_type item{};
        JsonPath at{path, {}, i, true};
        auto r = bindValue(v.items[i], item, nested, &at);
        if (!r) return r;
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else if constexpr (IsStringMap<T>::value) {
      if (v.kind != Kind::Object) return fail(typeError(path, "object", v));
      T entries;
      for (const auto& [key, item] : v.members) {
        typename T::mapped_type value{};
        JsonPath at{path, key};
        auto r = bindValue(item, value, nested, &at);
        if (!r) return r;
        entries.insert_or_assign(key, std::move(value));
      }
      out = std::move(entries);
    } else if constexpr (std::is_same_v<T, N>) {
      if (v.kind != Kind::Object) return fail(typeError(path, "object", v));
      return nested->bindObject(v, out, path);
    } else {
      static_assert(kAlwaysFalse<T>,
                    "unsupported JSON field type; a nested struct needs its JsonFields: "
                    "field(name, &S::member, kNestedFields)");
    }
    return {};
  }
}

// Applies the rules of the structs inside `value`; `given` is what the body held for it.
template <class T, class N>
[[nodiscard]] Result<void> checkValue(const JsonNode* given, const T& value, const JsonFields<N>* nested,
                                      const JsonPath* path) {
  using Kind = JsonNode::Kind;
  if constexpr (!holdsStruct<T, N>()) {
    return {};
  } else if constexpr (std::is_same_v<T, N>) {
    return nested->checkObject(given, value, path);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return {};
    return checkValue(given, *value, nested, path);
  } else if constexpr (IsVector<T>::value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      bool inBody = given != nullptr && given->kind == Kind::Array && i < given->items.size();
      const JsonNode* item = inBody ? &given->items[i] : nullptr;
      JsonPath at{path, {}, i, true};
      auto r = checkValue(item, value[i], nested, &at);
      if (!r) return r;
    }
    return {};
  } else {
    for (const auto& [key, item] : value) {
      const JsonNode* g = nullptr;
      if (given != nullptr && given->kind == Kind::Object) {
        for (const auto& [k, v] : given->members) {
          if (k == key) g = &v;  // the last one was decoded
        }
      }
      JsonPath at{path, key};
      auto r = checkValue(g, item, nested, &at);
      if (!r) return r;
    }
    return {};
  }
}

// One field's decoding, type-erased so that a JsonFields<S> holds fields of any type.
template <class S>
class FieldCodec {
 public:
  virtual ~FieldCodec() = default;
  [[nodiscard]] virtual Result<void> bind(const JsonNode& v, S& obj, const JsonPath& path) const = 0;
  // True iff the field holds its type's zero value: "", 0 or false. Other types never do.
  virtual bool isZero(const S& obj) const = 0;
  // True iff the field holds nested structs, whose rules check() applies.
  virtual bool holdsStructs() const = 0;
  [[nodiscard]] virtual Result<void> check(const JsonNode* given, const S& obj,
                                           const JsonPath& path) const = 0;
};

template <class S, class T, class N>
class MemberCodec final : public FieldCodec<S> {
 public:
  MemberCodec(T S::*member, const JsonFields<N>* nested) : member_(member), nested_(nested) {}

  Result<void> bind(const JsonNode& v, S& obj, const JsonPath& path) const override {
    return bindValue(v, obj.*member_, nested_, &path);
  }
  bool isZero(const S& obj) const override {
    const T& value = obj.*member_;
    if constexpr (std::is_same_v<T, std::string>) {
      return value.empty();
    } else if constexpr (std::is_arithmetic_v<T>) {
      return value == T{};
    } else {
      return false;
    }
  }
  bool holdsStructs() const override { return holdsStruct<T, N>(); }
  Result<void> check(const JsonNode* given, const S& obj, const JsonPath& path) const override {
    return checkValue(given, obj.*member_, nested_, &path);
  }

 private:
  T S::*member_;
  // Not owned: a nested list is a long-lived constant. Only its address is taken here, so lists
  // defined in other files work whatever order they are initialised in.
  const JsonFields<N>* nested_;
};

}  // namespace detail

// One entry of a JsonFields list; made by field().
template <class S>
struct JsonField {
  std::string name;
  FieldRule rule = FieldRule::Optional;
  std::shared_ptr<const detail::FieldCodec<S>> codec;
};

// A field of S of a supported type.
template <class S, class T>
JsonField<S> field(std::string name, T S::*member, FieldRule rule = FieldRule::Optional) {
  using Codec = detail::MemberCodec<S, T, detail::NoFields>;
  return {std::move(name), rule, std::make_shared<Codec>(member, nullptr)};
}

// A field holding structs of type N (N itself, or an optional, vector or map of them), decoded
// with `nested`. `nested` must outlive this field's list: make both long-lived constants.
template <class S, class T, class N>
JsonField<S> field(std::string name, T S::*member, const JsonFields<N>& nested,
                   FieldRule rule = FieldRule::Optional) {
  static_assert(detail::holdsStruct<T, N>(), "the nested JsonFields is not for this field's struct type");
  return {std::move(name), rule, std::make_shared<detail::MemberCodec<S, T, N>>(member, &nested)};
}
template <class S, class T, class N>
JsonField<S> field(std::string name, T S::*member, const JsonFields<N>&& nested,
                   FieldRule rule = FieldRule::Optional) = delete;

// The JSON fields of struct S: their names, types and rules. Field names are ASCII.
template <class S>
class JsonFields {
 public:
  JsonFields(std::initializer_list<JsonField<S>> fields) : fields_(fields) {
    folded_.reserve(fields_.size());
    for (const auto& f : fields_) folded_.push_back(detail::foldName(f.name));
  }

  const std::vector<JsonField<S>>& fields() const { return fields_; }

  // The index of the field `key` names, or npos.
  std::size_t find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == key) return i;
    }
    std::string folded = detail::foldName(key);
    for (std::size_t i = 0; i < folded_.size(); ++i) {
      if (folded_[i] == folded) return i;
    }
    return npos;
  }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // ---- used by the binder ----
  // REQUIRES: v is an object.
  [[nodiscard]] Result<void> bindObject(const detail::JsonNode& v, S& out,
                                        const detail::JsonPath* path) const {
    for (const auto& [key, value] : v.members) {
      std::size_t i = find(key);
      if (i == npos) continue;
      detail::JsonPath at{path, fields_[i].name};
      auto r = fields_[i].codec->bind(value, out, at);
      if (!r) return r;
    }
    return {};
  }

  // Applies the rules to `out`, decoded from `given` (null or not an object: nothing was given).
  [[nodiscard]] Result<void> checkObject(const detail::JsonNode* given, const S& out,
                                         const detail::JsonPath* path) const {
    std::vector<const detail::JsonNode*> values;  // per field, what the body gave; filled when needed
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const auto& f = fields_[i];
      if (f.rule == FieldRule::Optional && !f.codec->holdsStructs()) continue;
      if (values.empty()) {
        values.assign(fields_.size(), nullptr);
        if (given != nullptr && given->kind == detail::JsonNode::Kind::Object) {
          for (const auto& [key, value] : given->members) {
            std::size_t k = find(key);
            if (k != npos) values[k] = &value;  // the last one was decoded
          }
        }
      }
      const detail::JsonNode* v = values[i];
      detail::JsonPath at{path, f.name};
      bool absent = v == nullptr || v->kind == detail::JsonNode::Kind::Null;
      if ((f.rule == FieldRule::Present && absent) ||
          (f.rule == FieldRule::Required && (absent || f.codec->isZero(out)))) {
        return fail(detail::requiredError(at));
      }
      if (f.codec->holdsStructs()) {
        auto r = f.codec->check(v, out, at);
        if (!r) return r;
      }
    }
    return {};
  }

 private:
  std::vector<JsonField<S>> fields_;
  std::vector<std::string> folded_;  // foldName of each field's name
};

// Decodes `body` into `out`, a struct with the fields `fields` or a vector, map or optional of
// such structs, and applies the fields' rules.
template <class T, class N>
[[nodiscard]] Result<void> bindJson(std::string_view body, T& out, const JsonFields<N>& fields) {
  auto root = detail::parseBody(body);
  if (!root) return fail(std::move(root.error()));
  auto r = detail::bindValue(*root, out, &fields, nullptr);
  if (!r) return r;
  return detail::checkValue(&*root, out, &fields, nullptr);
}

// Decodes `body` into a value holding no structs: a vector, map, scalar or raw JSON value.
template <class T>
[[nodiscard]] Result<void> bindJson(std::string_view body, T& out) {
  auto root = detail::parseBody(body);
  if (!root) return fail(std::move(root.error()));
  return detail::bindValue(*root, out, static_cast<const JsonFields<detail::NoFields>*>(nullptr), nullptr);
}

// As above, reading the whole body first with body.readWhole(): a request's body is capped by its
// Context's body limit (8 MiB unless the route raised it), and beyond it the request has been
// answered 413 and this fails.
template <class T, class N>
[[nodiscard]] Result<void> bindJson(BodyStream& body, T& out, const JsonFields<N>& fields) {
  auto text = body.readWhole();
  if (!text) return fail(std::move(text.error()));
  return bindJson(std::string_view(*text), out, fields);
}

template <class T>
[[nodiscard]] Result<void> bindJson(BodyStream& body, T& out) {
  auto text = body.readWhole();
  if (!text) return fail(std::move(text.error()));
  return bindJson(std::string_view(*text), out);
}

}  // namespace keldaro::http

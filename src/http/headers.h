#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldaro::http {

// An ordered list of header fields; names compare case-insensitively.
// Values stored through add()/set() never carry CR or LF (each becomes a space), so a value taken
// from outside input cannot split a response header.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string_view name, std::string_view value);
  // Replaces every field named `name` by one with `value`.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  const std::vector<Field>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True iff a and b are equal ignoring ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// True iff some field `name` of `headers` holds `token` (ASCII case ignored) in its
// comma-separated list: "keep-alive, Upgrade" holds "upgrade". Spaces and tabs may surround each
// element. A value is read only up to the first element that is not a bare token followed by a
// comma or the end, so an empty element, a quoted string or a parameter ("upgrade;q=1") ends it
// and nothing from there on counts. This decides a WebSocket handshake: keep it strict.
bool hasToken(const Headers& headers, std::string_view name, std::string_view token);

// "content-type" -> "Content-Type": the spelling answers use.
std::string canonicalHeaderName(std::string_view name);

}  // namespace keldaro::http

/*
 * Keeps fields in a flat vector in insertion order and finds them by a linear scan that folds
 * ASCII case. Every write goes through add() or set(), which clean the text first. get() and
 * values() return views into the stored strings, so a later change to the list can leave them
 * dangling. hasToken() builds on values() to search comma-separated lists.
 */
#include "http/headers.h"

#include <algorithm>

namespace keldaro::http {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// A value from outside input must not be able to end the header line.
std::string headerSafe(std::string_view value) {
  // CR and LF are replaced one for one, so the length stays the same: "a\r\nb" becomes "a", two
  // spaces, "b".
  std::string out(value);
  std::replace(out.begin(), out.end(), '\r', ' ');
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// RFC 9110's tchar.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// `s` less its leading optional white space (spaces and tabs).
std::string_view skipOws(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

bool hasToken(const Headers& headers, std::string_view name, std::string_view token) {
  // Each field is scanned on its own: a malformed value ends only its own scan, and a later field
  // of the same name can still match.
  for (std::string_view value : headers.values(name)) {
    std::string_view s = value;
    for (;;) {
      s = skipOws(s);
      std::size_t n = 0;
      while (n < s.size() && isTokenChar(s[n])) ++n;
      const std::string_view t = s.substr(0, n);
      if (t.empty()) break;
      s = skipOws(s.substr(n));
      // This check comes before the comparison, so in "upgrade;q=1" the name before the semicolon
      // never counts.
      if (!s.empty() && s[0] != ',') break;
      if (equalsIgnoreCase(t, token)) return true;
      if (s.empty()) break;
      s.remove_prefix(1);
    }
  }
  return false;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // A letter is raised at the start and after each hyphen and lowered elsewhere: "x-REQUEST-id"
    // gives "X-Request-Id", and "ETag" gives "Etag".
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = (c == '-');
  }
  return out;
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(headerSafe(name), headerSafe(value));
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
  if (it == fields_.end()) {
    add(name, value);
    return;
  }
  // The first match keeps its position and its stored spelling of the name; only later duplicates
  // are erased.
  it->second = headerSafe(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    // A field stored with an empty value looks the same as an absent one here; has() tells them
    // apart.
    if (equalsIgnoreCase(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.first, name)) out.push_back(f.second);
  }
  return out;
}

}  // namespace keldaro::http

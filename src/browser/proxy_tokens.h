#pragma once

#include <array>
#include <string>
#include <string_view>

namespace keldaro::browser {

// The tokens a proxied page carries instead of the API token. A page is served from the API's
// origin and its scripts read every address it holds, so what it carries must open only the
// browser routes, and only for the one SSH session it was fetched through.
//
// A token is an HMAC of the session identifier under a key drawn when the object is made: nothing
// is stored per session, a token stays the same for the life of the object, and none survives a
// restart. Thread-safe: only read after construction.
class ProxyTokens {
 public:
  ProxyTokens();

  // The token for `sessionId`, 64 lower-case hex digits.
  [[nodiscard]] std::string issue(std::string_view sessionId) const;
  // True iff `token` is the token of `sessionId`; takes the same time wherever the two differ.
  [[nodiscard]] bool admits(std::string_view sessionId, std::string_view token) const;

 private:
  std::array<unsigned char, 32> key_{};
};

}  // namespace keldaro::browser

#pragma once

#include <string>
#include <string_view>

namespace keldaro::browser {

// Which proxy route an address goes to: a document shown in the frame, or anything it loads.
enum class ProxyKind { Page, Resource };

// What every address written into a proxied page needs. The token is the proxy token issued for
// this browser session, never the API token: the page runs script from the API's origin, and the
// API token there would drive every route.
struct ProxyContext {
  std::string apiBase;     // how the front end reached the API, "http://127.0.0.1:8080"
  std::string sessionId;   // the SSH session the page is fetched through
  std::string proxyToken;  // left out of the addresses when empty
};

// apiBase + "/api/v1/browser"; an address starting with it is a proxy address already.
[[nodiscard]] std::string proxyPrefix(std::string_view apiBase);

// apiBase + "/api/v1/browser/page?" or ".../resource?" + the form-encoded query with the keys
// sessionId, token (when not empty) and url, in that order.
[[nodiscard]] std::string proxyURL(const ProxyContext& ctx, ProxyKind kind, std::string_view address);

}  // namespace keldaro::browser

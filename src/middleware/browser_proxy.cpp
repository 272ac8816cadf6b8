#include "middleware/browser_proxy.h"

#include <array>
#include <string_view>
#include <utility>

#include <boost/url/parse.hpp>

#include "browser/proxy_url.h"
#include "browser/resolve_url.h"
#include "middleware/auth.h"

namespace keldaro::middleware {

namespace {

constexpr std::array<std::string_view, 3> kProxyRoutes = {"/api/v1/browser/page", "/api/v1/browser/resource",
                                                          "/api/v1/browser/fetch"};
// Where a proxied page's stray requests are never sent back through the proxy: the API itself,
// its sockets and the plugins' assets.
constexpr std::array<std::string_view, 3> kOwnPrefixes = {"/api/", "/ws/", "/plugin-assets/"};

bool isProxyRoute(std::string_view path) {
  for (auto route : kProxyRoutes)
    if (path == route) return true;
  return false;
}

}  // namespace

std::string apiBaseURL(const http::Context& ctx) {
  std::string_view proto = ctx.header("X-Forwarded-Proto");
  std::string base = proto.empty() ? "http" : std::string(proto);
  base += "://";
  base += ctx.request().host;
  return base;
}

bool isNavigationRequest(const http::Context& ctx) {
  const http::Headers& headers = ctx.request().headers;
  if (headers.has("Sec-Fetch-Mode")) return ctx.header("Sec-Fetch-Mode") == "navigate";
  return ctx.header("Accept").find("text/html") != std::string_view::npos;
}

bool carriesProxyToken(const http::Context& ctx, const browser::ProxyTokens& tokens) {
  if (!isProxyRoute(ctx.path())) return false;
  std::string sessionId = ctx.queryOr("sessionId", "");
  if (sessionId.empty()) return false;
  // A front end may send the API token in the header and the page's addresses carry the proxy
  // token in the query: either place counts.
  if (tokens.admits(sessionId, withoutBearer(ctx.header("Authorization")))) return true;
  return tokens.admits(sessionId, ctx.queryOr("token", ""));
}

http::Handler BrowserProxyAuth(std::string apiToken, const browser::ProxyTokens& tokens) {
  return [&tokens, check = Auth(std::move(apiToken))](http::Context& ctx) {
    if (carriesProxyToken(ctx, tokens)) return ctx.next();
    check(ctx);
  };
}

http::Handler BrowserRefererFallback() {
  return [](http::Context& ctx) {
    const http::Request& request = ctx.request();
    for (auto prefix : kOwnPrefixes)
      if (request.path.starts_with(prefix)) return ctx.next();
    std::string_view referer = ctx.header("Referer");
    if (referer.find("/api/v1/browser/") == std::string_view::npos) return ctx.next();
    auto parsed = boost::urls::parse_uri_reference(referer);
    if (!parsed) return ctx.next();
    std::string sessionId, target, token;
    for (auto param : parsed->params()) {
      if (param.key == "sessionId" && sessionId.empty()) sessionId = param.value;
      else if (param.key == "url" && target.empty()) target = param.value;
      else if (param.key == "token" && token.empty()) token = param.value;
    }
    if (sessionId.empty() || target.empty()) return ctx.next();
    auto page = boost::urls::parse_uri(target);
    if (!page || page->encoded_host().empty()) return ctx.next();
    std::string reference = request.rawPath;
    if (!request.rawQuery.empty()) reference += "?" + request.rawQuery;
    auto resolved = browser::resolveURL(target, reference);
    if (!resolved) return ctx.next();
    browser::ProxyContext proxy{.apiBase = apiBaseURL(ctx), .sessionId = sessionId, .proxyToken = token};
    auto kind = isNavigationRequest(ctx) ? browser::ProxyKind::Page : browser::ProxyKind::Resource;
    // Module scripts and fonts follow redirects in cross-origin mode: the redirect itself must
    // be readable from the sandboxed page's opaque origin. It tells nothing the page can't compute.
    if (!ctx.responseHeaders().has("Access-Control-Allow-Origin")) {
      ctx.responseHeaders().set("Access-Control-Allow-Origin", "*");
    }
    ctx.redirect(302, browser::proxyURL(proxy, kind, *resolved));
    ctx.abort();
  };
}

}  // namespace keldaro::middleware

// The fetch proxy's layers over real HTTP: the proxy token's reach, the cross-origin answers a
// sandboxed page needs, and the referer fallback.
#include "middleware/browser_proxy.h"

#include <string>

#include <gtest/gtest.h>

#include "browser/proxy_tokens.h"
#include "browser/proxy_url.h"
#include "middleware/auth.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace keldaro::middleware {
namespace {

using test::fetch;
using test::HttpRequest;
using test::HttpResponse;
using test::percentEncoded;
using test::TestServer;

// The API token, accepted on the browser routes as well as on the others. Proxy tokens are issued
// per session and are different values.
constexpr const char* kToken = "api-Token";
const std::vector<int> kPorts{9961};

// What the server puts around the fetch proxy: the global layers, then the proxy's guard on its
// routes. Each route answers what it saw, so a test can tell which layer let it through.
void routes(http::Router& r, const browser::ProxyTokens& tokens) {
  // Holds the tokens by reference, so they must outlive the server. The tests declare them before
  // the server for that reason.
  ProxyAdmission proxied = [&tokens](const http::Context& ctx) { return carriesProxyToken(ctx, tokens); };
  r.use(CORS(kPorts, proxied));
  // Global, so it also sees paths that have no route, such as "/about". Its place after CORS means
  // that pre-flights are answered before it can redirect them.
  r.use(BrowserRefererFallback());
  auto echo = [](http::Context& ctx) {
    ctx.string(200, apiBaseURL(ctx) + (isNavigationRequest(ctx) ? " navigate" : " load"));
  };
  for (const char* path : {"/api/v1/browser/page", "/api/v1/browser/resource", "/api/v1/browser/fetch"}) {
    r.handle("GET", path, {BrowserProxyAuth(kToken, tokens), echo});
    r.handle("POST", path, {BrowserProxyAuth(kToken, tokens), echo});
  }
  // Guarded by the plain token check, so a proxy token must fail here even when the session
  // matches.
  r.handle("GET", "/api/v1/ssh/sessions", {Auth(kToken), echo});
  // A route that exists on both sides: 200 means the fallback left the request alone, 302 means it
  // took it for the proxied page's.
  r.get("/favicon.ico", [](http::Context& ctx) { ctx.string(200, "front end's own icon"); });
}

std::string browserURL(const TestServer& server, const std::string& route, const std::string& session,
                       const std::string& token) {
  return server.url("/api/v1/browser/" + route + "?sessionId=" + session + "&url=http%3A%2F%2Fsite%2F&token=" + token);
}

TEST(BrowserProxyAuth, ProxyTokenOpensOnlyTheBrowserRoutesOfItsSession) {
  browser::ProxyTokens tokens;
  TestServer server([&](http::Router& r) { routes(r, tokens); });
  std::string own = tokens.issue("ssh_1");
  EXPECT_EQ(own.size(), 64u);
  // Issuing is repeatable for one session and one ProxyTokens object. Another session, or a new
  // object with the same session, must give another token.
  EXPECT_EQ(own, tokens.issue("ssh_1"));
  EXPECT_NE(own, tokens.issue("ssh_2"));
  EXPECT_NE(own, browser::ProxyTokens().issue("ssh_1")) << "a token must not outlive its key";

  // The session is read from the query, so a token for ssh_1 fails when the URL names ssh_2 or no
  // session. The shortened token lacks just its last character, 63 of 64, and must fail like any
  // other wrong one.
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  } cases[] = {
      {"page, proxy token in the query", browserURL(server, "page", "ssh_1", own), {}, 200},
      {"resource, proxy token in the query", browserURL(server, "resource", "ssh_1", own), {}, 200},
      {"fetch, proxy token as bearer", server.url("/api/v1/browser/fetch?sessionId=ssh_1&url=x"),
       {{"Authorization", "Bearer " + own}}, 200},
      {"API token", browserURL(server, "resource", "ssh_1", kToken), {}, 200},
      {"another session's token", browserURL(server, "resource", "ssh_2", own), {}, 401},
      {"no session", server.url("/api/v1/browser/resource?url=x&token=" + own), {}, 401},
      {"a token cut short", browserURL(server, "resource", "ssh_1", own.substr(0, 63)), {}, 401},
      {"another route", server.url("/api/v1/ssh/sessions?sessionId=ssh_1&token=" + own), {}, 401},
      {"another route, bearer", server.url("/api/v1/ssh/sessions?sessionId=ssh_1"),
       {{"Authorization", "Bearer " + own}}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = fetch({.url = c.url, .headers = c.headers});
    EXPECT_EQ(res.status, c.status) << res.body;
  }
}

// A sandboxed page has an opaque origin ("null"): its module scripts, fonts and fetch calls are
// cross-origin reads that need the allow headers, but only with its proxy token.
TEST(BrowserProxyAuth, CrossOriginReadsNeedTheProxyToken) {
  browser::ProxyTokens tokens;
  TestServer server([&](http::Router& r) { routes(r, tokens); });
  std::string own = tokens.issue("ssh_1");
  // Takes the list by value and adds the opaque origin to it, so each request starts from its own
  // headers.
  auto withNull = [](std::vector<std::pair<std::string, std::string>> more = {}) {
    more.push_back({"Origin", "null"});
    return more;
  };

  HttpResponse read = fetch({.url = browserURL(server, "resource", "ssh_1", own), .headers = withNull()});
  EXPECT_EQ(read.status, 200);
  // "null" is not reflected, as it would be for a trusted origin; the proxy token is what earns
  // the "*".
  EXPECT_EQ(read.headers.get("Access-Control-Allow-Origin"), "*");
  // Browsers do not accept credentials together with "*", and the token in the URL makes them
  // needless.
  EXPECT_FALSE(read.headers.has("Access-Control-Allow-Credentials"));

  // A browser sends a pre-flight without an Authorization header, so the token in the query is the
  // only proof it can carry.
  HttpResponse preflight = fetch({.method = "OPTIONS", .url = browserURL(server, "page", "ssh_1", own),
                                  .headers = withNull({{"Access-Control-Request-Method", "POST"}})});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(preflight.headers.get("Access-Control-Allow-Methods").find("POST"), std::string::npos);

  // Three near misses: the wrong session, the API token and a route outside the proxy. The status
  // is not checked, because the API token does open the resource route and gives 200; it just does
  // not earn cross-origin access.
  for (const auto& url : {browserURL(server, "resource", "ssh_2", own), browserURL(server, "resource", "ssh_1", kToken),
                          server.url("/api/v1/ssh/sessions?sessionId=ssh_1&token=" + own)}) {
    SCOPED_TRACE(url);
    HttpResponse res = fetch({.url = url, .headers = withNull()});
    EXPECT_FALSE(res.headers.has("Access-Control-Allow-Origin"));
  }
}

TEST(BrowserRefererFallback, SendsStrayRequestsOfProxiedPagesBackThroughTheProxy) {
  browser::ProxyTokens tokens;
  TestServer server([&](http::Router& r) { routes(r, tokens); });
  std::string base = server.url("");
  // Leaves host and port, which the last check needs to build the same base under another scheme.
  std::string host = base.substr(std::string("http://").size());
  browser::ProxyContext proxy{.apiBase = base, .sessionId = "ssh_3", .proxyToken = "tok"};
  // Stands for the address a browser would send as Referer from a proxied page. The site's
  // address, the session and the token are all packed into it, and the fallback has to get them
  // back out.
  std::string pageReferer = browser::proxyURL(proxy, browser::ProxyKind::Page, "https://site.test:8443/docs/guide/index.html?x=1");

  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string location;  // when 302
  } cases[] = {
      {"an icon", "/favicon.ico", {{"Referer", pageReferer}}, 302,
       browser::proxyURL(proxy, browser::ProxyKind::Resource, "https://site.test:8443/favicon.ico")},
      {"a navigation", "/favicon.ico", {{"Referer", pageReferer}, {"Sec-Fetch-Mode", "navigate"}}, 302,
       browser::proxyURL(proxy, browser::ProxyKind::Page, "https://site.test:8443/favicon.ico")},
      {"an html accept without fetch metadata", "/about?tab=2", {{"Referer", pageReferer}, {"Accept", "text/html,*/*"}},
       302, browser::proxyURL(proxy, browser::ProxyKind::Page, "https://site.test:8443/about?tab=2")},
      {"fetch metadata wins over accept", "/a.js", {{"Referer", pageReferer}, {"Sec-Fetch-Mode", "no-cors"}, {"Accept", "text/html"}},
       302, browser::proxyURL(proxy, browser::ProxyKind::Resource, "https://site.test:8443/a.js")},
      {"the injected script's own form", "/static/app.css",
       {{"Referer", base + "/api/v1/browser/page?sessionId=ssh_3&url=" + percentEncoded("http://site.test/a/b") + "&token=tok"}},
       302, browser::proxyURL(proxy, browser::ProxyKind::Resource, "http://site.test/static/app.css")},
      {"no token in the referer", "/favicon.ico",
       {{"Referer", base + "/api/v1/browser/page?sessionId=ssh_3&url=http%3A%2F%2Fsite.test%2F"}}, 302,
       browser::proxyURL({.apiBase = base, .sessionId = "ssh_3"}, browser::ProxyKind::Resource, "http://site.test/favicon.ico")},
      {"an API route", "/api/v1/ssh/sessions", {{"Referer", pageReferer}}, 401, ""},
      {"no referer", "/favicon.ico", {}, 200, ""},
      {"the front end's own page", "/favicon.ico", {{"Referer", base + "/index.html"}}, 200, ""},
      {"no session", "/favicon.ico", {{"Referer", base + "/api/v1/browser/page?url=http%3A%2F%2Fsite.test%2F"}}, 200, ""},
      {"no url", "/favicon.ico", {{"Referer", base + "/api/v1/browser/page?sessionId=ssh_3"}}, 200, ""},
      {"a url without host", "/favicon.ico", {{"Referer", base + "/api/v1/browser/page?sessionId=ssh_3&url=%2Fonly%2Fpath"}},
       200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The redirect itself is the result under test, so the answer seen here is the 302 and not the
    // page behind it.
    HttpResponse res = fetch({.url = server.url(c.path), .headers = c.headers});
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 302) {
      // Comparing the whole address checks the target, the page or resource kind, the session and
      // the token at once.
      EXPECT_EQ(res.headers.get("Location"), c.location);
      // A module script follows it in cross-origin mode from the page's opaque origin.
      EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*");
    }
  }
  // The sockets and the plugins' assets are the API's own, whatever asks for them.
  for (const char* path : {"/ws/ssh", "/plugin-assets/p/x.js"}) {
    HttpResponse res = fetch({.url = server.url(path), .headers = {{"Referer", pageReferer}}});
    // Neither path has a route in this table, so 404 shows that the fallback passed the request
    // on; taking it would have given 302.
    EXPECT_EQ(res.status, 404) << path;
  }
  // The base follows how the page reached the API.
  HttpResponse forwarded = fetch({.url = browserURL(server, "page", "ssh_1", kToken),
                                  .headers = {{"X-Forwarded-Proto", "https"}, {"Accept", "text/html"}}});
  // The forwarded header changes only the scheme, while host and port stay those of the request.
  // With no fetch metadata sent, the Accept header makes it a navigation.
  EXPECT_EQ(forwarded.body, "https://" + host + " navigate");
}

}  // namespace
}  // namespace keldaro::middleware

// The fetch proxy's three routes through the whole API, fetching from a site that only the second
// host can reach.
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/fetch.h"
#include "browser/proxy_tokens.h"
#include "browser/proxy_url.h"
#include "browser/rewrite.h"
#include "config/config.h"
#include "server/route_table.h"
#include "support/connected_manager.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/process_counts.h"
#include "support/tcp_relay.h"
#include "support/wait.h"
#include "support/running_api.h"
#include "support/temp_dir.h"
#include "remote_site.h"

namespace keldaro::browser {
namespace {

using test::HttpResponse;
using test::percentEncoded;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The tests search pages, addresses and request lists for exactly this text, so it has to be a
// string that turns up nowhere else. It is also appended to query strings as it stands, so it may
// only hold characters that need no percent-encoding.
constexpr const char* kToken = "the-API-token";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test gets its own network namespace with an sshd and a web site inside it, and an API
// started outside it. What arrives from the site has come through the SSH session opened in SetUp.
// Members are destroyed in reverse order of declaration, so the API goes first, then the site, the
// host, the namespace and last the folder they worked in.
class BrowserRoutesTest : public ::testing::Test {
 protected:
  // The order is fixed: the namespace comes before the host and the site that run in it, the API
  // before the session, and the session before the proxy token, which is issued for its ID. When
  // an ASSERT fails here, GoogleTest skips the test body, so the tests may rely on all members
  // being set.
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    // The session under test is opened further down through the API's own manager, because the
    // routes look up session IDs there.
    test::runInNamespace(ns_, [&] { host_ = test::ConnectedManager::start({.connect = false}); });
    ASSERT_TRUE(host_) << "sshd on the second host did not start";
    port_ = test::startRemoteSite(ns_, dir_, site_);
    ASSERT_NE(port_, 0);
    // The front end's place, for the browser test's harness page.
    std::filesystem::create_directories(dir_.path() / "web" / "dist");
    // The harness page is stored as index.html, so the API serves it at "/", where the Chromium
    // test opens it. It is in place before the API starts.
    std::filesystem::copy_file(std::filesystem::path(KELDARO_BROWSER_E2E_DIR) / "harness.html",
                               dir_.path() / "web" / "dist" / "index.html");
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->auth.apiToken = kToken;
    api_ = std::make_unique<test::RunningApi>(cfg);
    // The API's session dials from inside the namespace, where the second host's sshd listens.
    test::runInNamespace(ns_, [&] {
      auto client = api_->server().sshManager()->Connect(host_->request());
      if (client) session_ = (*client)->ID;
      else ADD_FAILURE() << client.error().message();
    });
    // An ASSERT inside the lambda above would only leave the lambda. A failed connection is
    // therefore recorded there, and the empty ID stops the set-up here.
    ASSERT_FALSE(session_.empty());
    // The same three values the server uses for its rewritten links. The tests compare text, so
    // proxied() must give the server's addresses character for character.
    proxy_ = {.apiBase = api_->url(""), .sessionId = session_,
              .proxyToken = api_->server().services().proxyTokens.issue(session_)};
  }

  // The loopback address here is the one inside the namespace. It leads to the site only when the
  // second host does the fetching.
  std::string site(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // A browser route with the session and `url`, plus `more` query text.
  std::string route(const std::string& name, const std::string& url, const std::string& more = "") const {
    // `url` is percent-encoded as a whole, so that its own ? and & stay inside the one parameter.
    // `more` is added unencoded and has to bring its leading &.
    return api_->url("/api/v1/browser/" + name + "?sessionId=" + session_ + "&url=" + percentEncoded(url) + more);
  }
  // With the API token as a bearer token, as the front end sends it.
  HttpResponse call(const std::string& url, Headers headers = {}, const std::string& method = "GET",
                    const std::string& body = "") {
    // The token travels in a header only. The page route then answers directly, without the
    // redirect that a token in the address leads to.
    headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    return test::fetch({.method = method, .url = url, .headers = std::move(headers), .body = body});
  }
  // The address the server should write in place of `url`: Page for links and form actions,
  // Resource for what a document loads.
  std::string proxied(ProxyKind kind, const std::string& url) const { return proxyURL(proxy_, kind, url); }

  test::TempDir dir_;
  // Declared after dir_, so the working directory is left before the folder is removed.
  test::ScopedChdir chdir_{dir_.path()};
  test::NetNamespace ns_;
  std::unique_ptr<test::ConnectedManager> host_;
  std::unique_ptr<test::ChildProcess> site_;
  std::unique_ptr<test::RunningApi> api_;
  std::string session_;
  ProxyContext proxy_;
  // Stays 0 until the site has reported its port, and SetUp takes 0 as a failed start.
  int port_ = 0;
};

// /p1 ends up at /dir/article.html, and relative references must resolve against that final
// address: style.css becomes /dir/style.css, not /style.css. Attributes are compared with their
// quotes, so a change in quoting or escaping shows up here too.
TEST_F(BrowserRoutesTest, PageComesRewrittenSandboxedAndWithoutTheAPIToken) {
  HttpResponse page = call(route("page", site("/p1")), {{"Accept", "text/html"}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The sandbox list has no allow-same-origin, and this is what gives the document an opaque
  // origin even though it comes from the API's address.
  EXPECT_EQ(page.headers.get("Content-Security-Policy"),
            "frame-ancestors *; default-src * data: blob: 'unsafe-inline' 'unsafe-eval'; "
            "sandbox allow-scripts allow-forms allow-popups allow-modals");
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(page.headers.get("X-Keld-Final-Url"), site("/dir/article.html"));
  EXPECT_EQ(page.headers.get("Referrer-Policy"), "unsafe-url");
  // Set-Cookie would store the site's cookie under the API's address, and X-Frame-Options could
  // keep the page out of the front end's frame.
  for (const char* dropped : {"Set-Cookie", "X-Frame-Options"}) EXPECT_FALSE(page.headers.has(dropped)) << dropped;

  const std::string& html = page.body;
  EXPECT_FALSE(has(html, "<base")) << "the base tag would move every relative link";
  EXPECT_FALSE(has(html, "default-src 'none'")) << "the page's own policy would block the proxy";
  // An integrity hash belongs to the original bytes. A rewritten style sheet would no longer match
  // it, and the browser would refuse to apply it.
  EXPECT_FALSE(has(html, "integrity=")) ;
  // A target would open the link in another window or frame instead of the one the proxy page is
  // shown in.
  EXPECT_FALSE(has(html, "target="));
  // A proxy address has & between its parameters, so inside an attribute it is expected in its
  // HTML-escaped form.
  EXPECT_TRUE(has(html, "<a href='" + htmlAttrEscape(proxied(ProxyKind::Page, site("/about"))) + "'")) << html;
  EXPECT_TRUE(has(html, "href=\"mailto:me@site.test\""));
  EXPECT_TRUE(has(html, "href=\"" + htmlAttrEscape(proxied(ProxyKind::Resource, site("/dir/style.css"))) + "\""));
  EXPECT_TRUE(has(html, "src=\"" + htmlAttrEscape(proxied(ProxyKind::Resource, site("/dir/pic.png"))) + "\""));
  EXPECT_TRUE(has(html, "srcset=\"" + htmlAttrEscape(proxied(ProxyKind::Resource, site("/dir/pic.png"))) + " 1x, " +
                            htmlAttrEscape(proxied(ProxyKind::Resource, site("/dir/pic@2x.png"))) + " 2x\""));
  // The answer to a form is a document, so the action leads to the page route and not to the
  // resource route.
  EXPECT_TRUE(has(html, "action=\"" + htmlAttrEscape(proxied(ProxyKind::Page, site("/echo"))) + "\""));
  EXPECT_TRUE(has(html, "<img src=raw.png>")) << "unquoted values are the runtime's";
  EXPECT_TRUE(has(html, "token:\"" + proxy_.proxyToken + "\"")) << "the runtime carries the proxy token";
  EXPECT_TRUE(has(html, "window.__KELD_READY__"));
  EXPECT_FALSE(has(html, kToken)) << "the page's scripts would read the API token";
}

// The frame's address is the document's own: the page's scripts read it, so it must not keep the
// API token the front end asked with.
TEST_F(BrowserRoutesTest, QueryTokenIsSwappedForTheProxyToken) {
  std::string withApiToken = route("page", site("/dir/article.html"), std::string("&token=") + kToken);
  HttpResponse get = test::fetch({.url = withApiToken});
  EXPECT_EQ(get.status, 302);
  // The redirect keeps the session and the target and changes only the token, so the address the
  // frame ends up with is the one proxied() builds.
  EXPECT_EQ(get.headers.get("Location"), proxied(ProxyKind::Page, site("/dir/article.html")));
  // Clients commonly repeat a POST as a GET without a body after a 302. A 307 obliges them to send
  // the same method and body again.
  HttpResponse post = test::fetch({.method = "POST", .url = withApiToken, .body = "q=1"});
  EXPECT_EQ(post.status, 307) << "a form's method and body must survive";

  // No Authorization header is sent, so the second request is let in by the proxy token from the
  // Location alone.
  HttpResponse followed = test::fetch({.url = withApiToken, .followRedirects = true});
  EXPECT_EQ(followed.status, 200);
  EXPECT_TRUE(has(followed.body, "<title>Article</title>"));
  // The site sends back the body it received. As plain text it comes through without the HTML
  // rewriting, so plain equality shows that "q=1" survived the redirect.
  HttpResponse posted = test::fetch({.method = "POST", .url = withApiToken, .headers = {{"X-Answer-Type", "text/plain"}},
                                     .body = "q=1", .followRedirects = true});
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(posted.body, "q=1");

  // With its own token the page is served, also to a sandboxed (opaque) origin.
  HttpResponse own = test::fetch({.url = proxied(ProxyKind::Page, site("/dir/article.html")), .headers = {{"Origin", "null"}}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.headers.get("Access-Control-Allow-Origin"), "*");
}

// Walks the server's own route table, so a new route behind one of the two token guards is covered
// without a change here. The proxy token is tried both in the query and as a bearer token, and
// each time the answer must be 401.
TEST_F(BrowserRoutesTest, ProxyTokenOpensNoOtherRoute) {
  int checked = 0;
  for (const auto& r : server::routeTable(api_->server().services())) {
    if (!r.handler || (r.guard != server::Guard::Token && r.guard != server::Guard::TokenThenLocalHuman)) continue;
    std::string path = r.path;
    // Fills path parameters with "x", as in /a/:id/b to /a/x/b. A parameter at the end has no
    // slash after it, so everything up to the end is replaced. The inserted text has no colon, so
    // the loop comes to an end.
    for (auto at = path.find(':'); at != std::string::npos; at = path.find(':')) {
      auto end = path.find('/', at);
      path.replace(at, end == std::string::npos ? std::string::npos : end - at, "x");
    }
    std::string url = api_->url(path + "?sessionId=" + session_ + "&token=" + proxy_.proxyToken);
    // A route registered for all methods has no single one to send, so GET stands in.
    std::string method = r.method == "*" ? "GET" : r.method;
    SCOPED_TRACE(method + " " + r.path);
    EXPECT_EQ(test::fetch({.method = method, .url = url}).status, 401);
    EXPECT_EQ(test::fetch({.method = method, .url = url, .headers = {{"Authorization", "Bearer " + proxy_.proxyToken}}}).status, 401);
    ++checked;
  }
  // If the filter above matched nothing, the loop would pass without having tested anything.
  EXPECT_GT(checked, 20);
  // Nor the browser routes of another session.
  std::string other = api_->url("/api/v1/browser/resource?sessionId=ssh_999&url=" + percentEncoded(site("/final")) +
                                "&token=" + proxy_.proxyToken);
  // The token is bound to the session it was issued for, so this request fails at the token check.
  // With the API token the same unknown session gets as far as a 502.
  EXPECT_EQ(test::fetch({.url = other}).status, 401);
}

// Style sheets are rewritten because their url() references have to lead through the proxy. Other
// bodies are compared byte for byte. The first request carries the proxy token and the later ones
// the API token, yet the addresses inside the CSS hold the proxy token in both cases.
TEST_F(BrowserRoutesTest, ResourcesComeAsTheyAreExceptStyleSheets) {
  HttpResponse css = test::fetch({.url = proxied(ProxyKind::Resource, site("/dir/style.css"))});
  ASSERT_EQ(css.status, 200) << css.body;
  EXPECT_EQ(css.headers.get("Content-Type"), "text/css; charset=utf-8");
  // bg.png resolves against the style sheet's own address, giving /dir/bg.png. The Chinese comment
  // must arrive as UTF-8, in keeping with the charset in the header.
  EXPECT_EQ(css.body, "body{background:url('" + proxied(ProxyKind::Resource, site("/dir/bg.png")) + "')} /* 中文 */");
  EXPECT_EQ(css.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(css.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(css.headers.get("X-Kept"), "yes");

  HttpResponse untyped = call(route("resource", site("/dir/plain.css")));
  EXPECT_EQ(untyped.headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(untyped.body, "a{b:url(" + proxied(ProxyKind::Resource, site("/dir/c.png")) + ")}");

  HttpResponse pic = call(route("resource", site("/dir/pic.png")));
  EXPECT_EQ(pic.status, 200);
  EXPECT_EQ(pic.headers.get("Content-Type"), "image/png");
  // Eight bytes of PNG signature and the four letters of "fake" make 12. The high byte and the
  // line ends in the signature would reveal a text conversion on the way.
  EXPECT_EQ(pic.body, std::string("\x89PNG\r\n\x1a\nfake", 12));
  EXPECT_FALSE(pic.headers.has("Set-Cookie"));
  EXPECT_EQ(pic.headers.get("Content-Security-Policy"), "sandbox allow-scripts allow-forms allow-popups allow-modals");

  // Both ends of a range are included, so 10-19 is ten bytes. The file holds each position's own
  // number there: 0x0a at 10 up to 0x13 at 19.
  HttpResponse range = call(route("resource", site("/range.bin")), {{"Range", "bytes=10-19"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.headers.get("Content-Range"), "bytes 10-19/1024");
  EXPECT_EQ(range.body, std::string("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13", 10));

  // This route reports failures as plain text with a matching status: 404 for an empty answer, 502
  // when the session is unknown, 400 when it is not given.
  HttpResponse empty = call(route("resource", site("/empty")));
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, "资源为空或不可访问");
  HttpResponse lost = call(api_->url("/api/v1/browser/resource?sessionId=ssh_999&url=" + percentEncoded(site("/final"))));
  EXPECT_EQ(lost.status, 502);
  EXPECT_TRUE(lost.body.starts_with("远程主机执行失败: ")) << lost.body;
  HttpResponse noSession = call(api_->url("/api/v1/browser/resource?url=" + percentEncoded(site("/final"))));
  EXPECT_EQ(noSession.status, 400);
  EXPECT_EQ(noSession.body, "sessionId 不能为空");
}

// The address check gives the same 400 and JSON body on all three routes, even on the page route,
// which shows its other failures as HTML.
TEST_F(BrowserRoutesTest, BadAddressesAreRefusedByEveryRoute) {
  // route() percent-encodes the address, so the server sees a real space in "a b". The last
  // address has no scheme either, but the message expected is the one about illegal characters.
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"", "URL 不能为空"},
      {"ftp://127.0.0.1/x", "仅支持 http/https 协议"},
      {"http:///nohost", "URL 缺少主机名"},
      {"http://127.0.0.1/a b", "URL 含有非法字符"},
      {"-K/etc/passwd", "URL 含有非法字符"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"page", "resource", "fetch"}) {
      SCOPED_TRACE(std::string(name) + " " + c.url);
      HttpResponse res = call(route(name, c.url));
      EXPECT_EQ(res.status, 400);
      // ordered_json keeps the order in which the keys are written. The plain json type sorts
      // them, which would put "error" before "success" and break the text comparison.
      EXPECT_EQ(res.body, nlohmann::ordered_json({{"success", false}, {"error", c.error}}).dump());
    }
  }
  // The scheme of a URL is not case-sensitive, so capitals must pass the check for http and https.
  HttpResponse capitals = call(route("resource", "HTTP://127.0.0.1:" + std::to_string(port_) + "/final"));
  EXPECT_EQ(capitals.status, 200);
  EXPECT_EQ(capitals.body, "final");
}

// The page route's answer is shown in a frame, so its failures are readable HTML with status 200
// instead of an error status.
TEST_F(BrowserRoutesTest, PageFailuresAreShownAsAnErrorPage) {
  auto errorPage = [](const HttpResponse& res, const std::string& message) {
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(has(res.body, "无法访问该页面"));
    EXPECT_TRUE(has(res.body, message)) << res.body;
  };
  // The address x would be refused as well. Getting the session message shows that the session is
  // checked first.
  errorPage(call(api_->url("/api/v1/browser/page?url=x")), "缺少 sessionId, 请先在 SSH 中连接一台服务器");
  errorPage(call(route("page", site("/blank"))), "目标站点返回空内容 (HTTP 200)");
  errorPage(call(api_->url("/api/v1/browser/page?sessionId=ssh_999&url=" + percentEncoded(site("/final")))),
            "远程主机执行失败: ");
  // Relies on nothing listening on port 1 of the second host.
  errorPage(call(route("page", "http://127.0.0.1:1/")), "目标站点无响应(超时, 或远程主机无法出网)");

  // An upstream 404 is a page like any other.
  HttpResponse missing = call(route("page", site("/nothing")));
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "nothing here");

  // Tests both sides of the limit: a body of exactly kMaxRequestBody bytes is passed on and
  // echoed, and one byte more is refused.
  std::string body(kMaxRequestBody, 'b');
  HttpResponse fits = call(route("page", site("/echo")), {{"X-Answer-Type", "text/plain"}}, "POST", body);
  EXPECT_EQ(fits.status, 200);
  // EXPECT_EQ would print both bodies on a mismatch, half a megabyte each, so only the size is
  // shown.
  EXPECT_TRUE(fits.body == body) << fits.body.size();
  errorPage(call(route("page", site("/echo")), {}, "POST", body + "b"), "请求体过大(超过 512 KB)");
}

TEST_F(BrowserRoutesTest, FetchAnswersThePageAsJSON) {
  HttpResponse res = call(route("fetch", site("/p1")));
  ASSERT_EQ(res.status, 200) << res.body;
  auto answer = nlohmann::json::parse(res.body);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["finalUrl"], site("/dir/article.html"));
  EXPECT_EQ(answer["title"], "Article");
  EXPECT_EQ(answer["contentType"], "text/html; charset=utf-8");
  EXPECT_TRUE(has(answer["html"], htmlAttrEscape(proxied(ProxyKind::Resource, site("/dir/pic.png")))));
  EXPECT_FALSE(has(answer["html"], kToken));

  // The parser throws on text that is not valid UTF-8, so a page left in another encoding would
  // already fail while it is parsed.
  auto gbk = nlohmann::json::parse(call(route("fetch", site("/page"))).body);
  EXPECT_EQ(gbk["title"], "你好");
  EXPECT_TRUE(has(gbk["html"], "<body>中文</body>"));

  HttpResponse noSession = call(api_->url("/api/v1/browser/fetch?url=x"));
  EXPECT_EQ(noSession.status, 400);
  EXPECT_EQ(noSession.body, R"({"success":false,"error":"sessionId 不能为空"})");
  HttpResponse down = call(route("fetch", "http://127.0.0.1:1/"));
  EXPECT_EQ(down.status, 502);
  // The message itself contains a closing bracket followed by a quote, which would end a plain raw
  // string early. The delimiter j prevents that.
  EXPECT_EQ(down.body, R"j({"success":false,"error":"目标站点无响应(超时, 或远程主机无法出网)"})j");
}

// A host that goes away in the middle of a fetch ends it at once as a failure, and the request
// leaves nothing of its own behind.
TEST_F(BrowserRoutesTest, HostLostMidFetchEndsItPromptly) {
  // The relay sits between the API and the sshd, so one SSH connection can be cut while the host
  // itself keeps running. Only the second session goes through it; session_ is connected directly
  // and must still work at the end.
  std::unique_ptr<test::TcpRelay> relay;
  std::string relayed;
  test::runInNamespace(ns_, [&] {
    relay = test::TcpRelay::start(host_->server().host(), host_->server().port());
    if (!relay) return;
    auto request = host_->request();
    request.Host = relay->host();
    request.Port = relay->port();
    auto client = api_->server().sshManager()->Connect(request);
    if (client) relayed = (*client)->ID;
    else ADD_FAILURE() << client.error().message();
  });
  ASSERT_TRUE(relay);
  ASSERT_FALSE(relayed.empty());
  std::string slow = api_->url("/api/v1/browser/resource?sessionId=" + relayed + "&url=" + percentEncoded(site("/slow")));
  // One fetch first, so what the route sets up once is there before counting.
  ASSERT_EQ(call(api_->url("/api/v1/browser/resource?sessionId=" + relayed + "&url=" + percentEncoded(site("/final")))).status, 200);
  // The HTTP server may add a worker for the next request when the last one has not yet fallen
  // idle on a loaded machine; it stays for a while and is none of the fetch's.
  int threads = test::threadCountExcept("http-worker");
  int descriptors = test::descriptorCount();

  auto started = std::chrono::steady_clock::now();
  // The call blocks until the fetch ends, so it needs its own thread. The future waits for that
  // thread when it is destroyed, so even a failed test does not leave before the call returns.
  auto answer = std::async(std::launch::async, [&] { return call(slow); });
  // Gives the fetch time to get under way on the second host. Cut sooner, the connection could be
  // lost before there is a fetch to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  relay->severAll();
  // The 15 seconds only keep a hanging fetch from blocking the test here. The stricter limit of 10
  // seconds is checked below and includes the 800 milliseconds of sleep.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "the fetch outlived its host";
  HttpResponse lost = answer.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(lost.status, 502);
  EXPECT_TRUE(lost.body.starts_with("远程主机执行失败: ")) << lost.body;
  // Threads and descriptors may be released shortly after the answer is sent, hence the waiting.
  // Fewer than before is fine too, since older ones may have ended in the meantime.
  EXPECT_TRUE(test::waitUntil([&] { return test::threadCountExcept("http-worker") <= threads && test::descriptorCount() <= descriptors; },
                              std::chrono::seconds(5)))
      << "threads " << test::threadCountExcept("http-worker") << " (were " << threads << "), descriptors " << test::descriptorCount()
      << " (were " << descriptors << ")";
  // The other session is untouched.
  EXPECT_EQ(call(route("resource", site("/final"))).body, "final");
}

// The whole chain in a real browser: the harness page (as the front end would) shows the page route
// in a frame; the proxied page's own scripts, style sheet and images must work through the proxy,
// its runtime must report to the harness, and the page must be kept away from the front end.
TEST_F(BrowserRoutesTest, ProxiedPageWorksInChromiumAndStaysSandboxed) {
  auto e2e = std::filesystem::path(KELDARO_BROWSER_E2E_DIR);
  ASSERT_TRUE(std::filesystem::exists(e2e / "node_modules" / "playwright-core")) << "run scripts/deps.sh";
  auto shot = std::filesystem::path(KELDARO_BINARY_DIR) / "tests" / "artifacts" / "proxied-page.png";
  std::filesystem::create_directories(shot.parent_path());
  // A picture left by an earlier run would satisfy the checks at the end.
  std::filesystem::remove(shot);
  std::string harness = api_->url("/?sid=" + session_ + "&url=" + percentEncoded(site("/e2e/index.html")) +
                                  "&token=" + kToken);
  test::ChildProcess driver({.argv = {"node", (e2e / "drive.mjs").string(), harness, shot.string()}});
  ASSERT_TRUE(driver.started());
  auto status = driver.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "the browser driver did not end: " << driver.err();
  ASSERT_EQ(*status, 0) << driver.err();
  // With exceptions turned off, bad output gives a discarded value, and the next check can show
  // what the driver printed.
  auto out = nlohmann::json::parse(driver.out(), nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << driver.out() << driver.err();
  // The driver can end with status 0 and still report an error in its answer, so both are checked.
  ASSERT_FALSE(out.contains("error")) << out["error"].get<std::string>() << "\n" << driver.err();

  // The document's address holds the proxy token, and no request but the front end's own two
  // (the harness and the frame's first address, answered by a redirect) carries the API token.
  std::string href = out["result"]["href"];
  EXPECT_TRUE(has(href, "token=" + proxy_.proxyToken)) << href;
  EXPECT_FALSE(has(href, kToken));
  int withApiToken = 0;
  for (const auto& url : out["requests"]) withApiToken += has(url, kToken) ? 1 : 0;
  // The count is exact: fewer than two would mean that the harness or the frame did not load as
  // planned, more that another request carried the token.
  EXPECT_EQ(withApiToken, 2) << out["requests"].dump();

  // The page's own requests went through the proxy and reached the second host.
  const auto& result = out["result"];
  EXPECT_EQ(result["fetch"], R"({"from":"the second host"})");
  EXPECT_EQ(result["xhr"], R"({"from":"the second host"})");
  EXPECT_EQ(result["module"], "a module from the second host");
  EXPECT_EQ(out["page"]["background"], "rgb(0, 128, 0)") << "the style sheet did not load through the proxy";
  EXPECT_EQ(out["page"]["ready"], true);
  for (const auto& image : out["page"]["images"]) EXPECT_EQ(image["width"], 1) << image.dump();

  // Sandboxed: an opaque origin, with no way into the front end or the other routes.
  EXPECT_EQ(result["parent"], "blocked");
  EXPECT_EQ(result["storage"], "blocked");

  // Messages may come in any number and order, so each expected one only has to turn up once.
  bool stated = false, navigated = false, moved = false;
  for (const auto& m : out["messages"]) {
    // An opaque origin is written as the text "null" in a message event.
    EXPECT_EQ(m["origin"], "null") << m.dump();
    const auto& data = m["data"];
    if (data["type"] == "keld-state" && data["url"] == site("/e2e/index.html") && data["title"] == "E2E page") stated = true;
    if (data["type"] == "keld-state" && data["url"] == site("/e2e/moved.html")) moved = true;
    if (data["type"] == "keld-navigate" && data["url"] == site("/e2e/other.html")) navigated = true;
  }
  EXPECT_TRUE(stated) << out["messages"].dump();
  EXPECT_TRUE(moved) << out["messages"].dump();
  EXPECT_TRUE(navigated) << out["messages"].dump();

  std::string png = test::readFile(shot);
  EXPECT_TRUE(png.starts_with("\x89PNG")) << "no screenshot at " << shot;
  EXPECT_GT(png.size(), 2000u);
}

}  // namespace
}  // namespace keldaro::browser

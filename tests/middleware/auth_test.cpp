/*
 * Checks the token check, the local-human guard, the remote-peer token layer and the CORS layer by
 * sending real HTTP requests and comparing the status, headers and body that come back. Most tests
 * start a server with the shared route table, send one request per table row and hold the answer
 * against that row. Many expectations rest on the layer order: CORS is global and comes first,
 * then the token check, then the local-human guard, then a handler that echoes what reached it.
 * Two small server classes serve the cases that need a chosen listen address or a fixed admission,
 * each running its accept loop on its own thread, which must be closed before it is joined.
 */
#include "middleware/auth.h"

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "http/router.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/test_server.h"
#include "utils/thread.h"

namespace keldaro::middleware {
namespace {

using test::fetch;
using test::HttpRequest;
using test::HttpResponse;
using test::TestServer;

// The table rows spell this value out with small changes, so a new value means new rows. The
// capital T matters: "s3cret-token" differs from it by case alone, which would catch a compare
// that ignores case.
constexpr const char* kToken = "s3cret-Token";
// Compared as a whole body, so spacing and key order count as part of the contract.
constexpr const char* kInvalidToken = R"({"error":"Invalid token"})";
// The origin the front end has when served on the API port.
constexpr const char* kFrontEnd = "http://localhost:9961";
// CORS and the local-human guard get the same list, so an origin on port 9962 is trusted by both
// and one on 3000 by neither.
const std::vector<int> kPorts{9961, 9962};

// Used to prove absence. A further allow header set by the CORS layer has to be added here, or a
// leak of it to untrusted origins would go unnoticed.
constexpr const char* kAllowHeaders[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                         "Access-Control-Allow-Headers", "Access-Control-Allow-Credentials"};

// Answers what the token check left for later layers: the "user" value, "" when unset.
http::Handler echoUser() {
  return [](http::Context& ctx) {
    // Both steps can give null: there may be no value, and the pointer form of any_cast returns
    // null on another type where the reference form would throw. Either way the body is empty, so
    // "admin" proves a std::string was stored.
    const std::any* user = ctx.value("user");
    const std::string* name = user ? std::any_cast<std::string>(user) : nullptr;
    ctx.string(200, name ? *name : "");
  };
}

// The body shows the peer address as the server sees it, which tells an IPv4 loopback peer from a
// mapped one.
http::Handler echoPeer() {
  return [](http::Context& ctx) { ctx.string(200, ctx.clientIp()); };
}

// The shape the server gives its routes: CORS global, then the guards per route.
void routes(http::Router& r, std::string token) {
  // Registered globally, not per route, because pre-flights must be answered on paths that have no
  // route at all.
  r.use(CORS(kPorts));
  r.handle("GET", "/api/v1/thing", {Auth(token), echoUser()});
  r.handle("POST", "/api/v1/thing", {Auth(token), echoUser()});
  // Its body must never show up in a pre-flight test: the CORS layer answers OPTIONS first, with
  // 204 and no body.
  r.handle("OPTIONS", "/api/v1/options-route", {[](http::Context& ctx) { ctx.string(200, "handler ran"); }});
  // There is no token check here, so the status on this route is the guard's verdict alone.
  r.handle("POST", "/api/v1/auth/login", {LocalHumanControl(kPorts), echoPeer()});
  // The list runs from left to right, so a request that fails both guards gets the token check's
  // 401, not the guard's 403.
  r.handle("POST", "/api/v1/takeover", {Auth(token), LocalHumanControl(kPorts), echoUser()});
  r.get("/open", [](http::Context& ctx) { ctx.string(200, "open"); });
}

// Encodes blanks only, so "Bearer s3cret-Token" becomes "Bearer%20s3cret-Token". Text holding "&",
// "%" or "+" would reach the server changed and needs more escaping here first.
std::string query(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') out += "%20";
    else out += c;
  }
  return out;
}

// ---- the token check ----

TEST(Auth, AcceptsTheTokenAsHeaderOrQueryAndNothingElse) {
  TestServer server([](http::Router& r) { routes(r, kToken); });
  struct Case {
    const char* name;
    // Unset means no header is sent. The same holds for the query token, where an empty string
    // still sends "?token=" and so is a case of its own.
    std::optional<std::string> authorization;
    std::optional<std::string> queryToken;
    bool pass;
  } cases[] = {
      {"bearer header", "Bearer s3cret-Token", {}, true},
      {"bare token", "s3cret-Token", {}, true},
      {"query token", {}, "s3cret-Token", true},
      {"lower-case bearer", "bearer s3cret-Token", {}, false},
      {"upper-case bearer", "BEARER s3cret-Token", {}, false},
      {"two blanks", "Bearer  s3cret-Token", {}, false},
      {"tab after bearer", "Bearer\ts3cret-Token", {}, false},
      {"bearer stripped once", "Bearer Bearer s3cret-Token", {}, false},
      {"token case differs", "Bearer s3cret-token", {}, false},
      {"token prefix", "Bearer s3cret-Toke", {}, false},
      {"token with suffix", "Bearer s3cret-Token2", {}, false},
      {"token with scheme prefix", "Basic s3cret-Token", {}, false},
      {"header wins over query", "Bearer wrong", "s3cret-Token", false},
      {"query already has bearer", {}, "Bearer s3cret-Token", false},
      {"wrong query token", {}, "wrong", false},
      {"empty query token", {}, "", false},
      {"nothing", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{.url = server.url("/api/v1/thing")};
    if (c.queryToken) req.url += "?token=" + query(*c.queryToken);
    // Sent exactly as the row gives it, since the rows differ in blanks, tabs and letter case.
    if (c.authorization) req.headers.push_back({"Authorization", *c.authorization});
    HttpResponse res = fetch(req);
    if (c.pass) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "admin");  // the value later layers (the audit log) read
    } else {
      EXPECT_EQ(res.status, 401);
      EXPECT_EQ(res.body, kInvalidToken);
      // "application/json" is 16 characters long, so the cut ignores a charset parameter that may
      // follow it.
      EXPECT_EQ(res.headers.get("Content-Type").substr(0, 16), "application/json");
    }
  }
}

TEST(Auth, RefusedRequestNeverReachesTheHandler) {
  // Atomic because the handler sets it on a server thread while the test thread reads it.
  std::atomic<bool> ran{false};
  TestServer server([&ran](http::Router& r) {
    r.handle("POST", "/x", {Auth(kToken), [&ran](http::Context& ctx) {
                              ran = true;
                              ctx.string(200, "ran");
                            }});
  });
  HttpResponse res = fetch({.method = "POST", .url = server.url("/x"), .body = "{}"});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kInvalidToken);
  // A 401 alone would not prove this, as a handler could still have had its side effects before
  // the answer was settled.
  EXPECT_FALSE(ran);
}

TEST(Auth, EmptyConfiguredTokenRefusesEverything) {
  // With no token configured there is nothing a request could rightly match, so the rows try blank
  // credentials in several forms as well as a token that would pass elsewhere.
  TestServer server([](http::Router& r) { routes(r, ""); });
  struct Case {
    const char* name;
    const char* rawAuthorization;  // nullptr: no header
    const char* rawQuery;
  } cases[] = {
      {"nothing", nullptr, ""},
      {"bare bearer", "Bearer ", ""},
      {"bearer word", "Bearer", ""},
      {"empty header", "", ""},
      {"empty query token", nullptr, "?token="},
      {"some token", "Bearer s3cret-Token", ""},
      {"query token", nullptr, "?token=x"},
  };
  // Raw requests, so header values curl would drop or rewrite go out as written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = std::string("GET /api/v1/thing") + c.rawQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // A null pointer leaves the header line out, while an empty string writes "Authorization: "
    // with nothing after it.
    if (c.rawAuthorization) raw += std::string("Authorization: ") + c.rawAuthorization + "\r\n";
    raw += "Connection: close\r\n\r\n";
    std::string answer = test::rawExchange(server.port(), raw);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
    // The answer is one string of status line, headers and body, so the body is checked as its
    // end.
    EXPECT_TRUE(answer.ends_with(kInvalidToken)) << answer;
  }
}

// ---- the local-human guard ----

struct GuardCase {
  const char* name;
  // Unset leaves the header out, which the guard treats differently from a header with a wrong
  // value: a missing origin is refused, a missing fetch site is not.
  std::optional<std::string> origin;
  std::optional<std::string> fetchSite;
  int status;
  const char* body;  // the message of a refusal
};

// Posts to the login route because it has the guard without a token check, so no row needs
// credentials.
HttpResponse postLogin(const TestServer& server, const GuardCase& c) {
  HttpRequest req{.method = "POST", .url = server.url("/api/v1/auth/login"), .body = "{}"};
  if (c.origin) req.headers.push_back({"Origin", *c.origin});
  if (c.fetchSite) req.headers.push_back({"Sec-Fetch-Site", *c.fetchSite});
  return fetch(req);
}

void expectGuardAnswer(const HttpResponse& res, const GuardCase& c) {
  // The status also picks the expected body below: 403 with "untrusted fetch site" gives
  // {"message":"untrusted fetch site"}, and other rows expect the peer address of a client on the
  // IPv4 loopback.
  EXPECT_EQ(res.status, c.status);
  // A pass reaches the handler, which echoes the peer.
  std::string body = c.status == 403 ? std::string(R"({"message":")") + c.body + R"("})" : "127.0.0.1";
  EXPECT_EQ(res.body, body);
}

// A request has to pass two checks: its origin must name a loopback host with a listed port, and
// its fetch site, when sent, must be exactly "same-origin" or "same-site". The refusal message
// tells which check failed, so a row also fails when the right status comes for the wrong reason.
TEST(LocalHumanControl, AdmitsOnlyTrustedOriginsFromTheSameSite) {
  TestServer server([](http::Router& r) { routes(r, kToken); });
  const GuardCase cases[] = {
      {"front end, no fetch site", kFrontEnd, {}, 200, ""},
      {"page port on 127.0.0.1", "http://127.0.0.1:9962", {}, 200, ""},
      {"ipv6 front end", "http://[::1]:9961", {}, 200, ""},
      {"same-origin", kFrontEnd, "same-origin", 200, ""},
      {"same-site", kFrontEnd, "same-site", 200, ""},
      {"cross-site", kFrontEnd, "cross-site", 403, "untrusted fetch site"},
      {"none", kFrontEnd, "none", 403, "untrusted fetch site"},
      {"fetch site case differs", kFrontEnd, "Same-Origin", 403, "untrusted fetch site"},
      {"no origin", {}, {}, 403, "trusted origin required"},
      {"no origin, same-origin", {}, "same-origin", 403, "trusted origin required"},
      {"trailing slash", "http://localhost:9961/", {}, 403, "trusted origin required"},
      {"no port", "http://localhost", {}, 403, "trusted origin required"},
      {"dev port outside debug", "http://localhost:3000", {}, 403, "trusted origin required"},
      {"other host", "http://localhost.evil:9961", {}, 403, "trusted origin required"},
      {"null origin", "null", {}, 403, "trusted origin required"},
      // The origin is judged before the fetch site.
      {"untrusted origin, cross-site", "http://evil.example", "cross-site", 403, "trusted origin required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectGuardAnswer(postLogin(server, c), c);
  }
}

// An empty fetch site counts as if it were missing. An empty Origin is treated the other way round
// by the CORS layer, as a later test shows.
TEST(LocalHumanControl, EmptyFetchSiteHeaderPasses) {
  TestServer server([](http::Router& r) { routes(r, kToken); });
  // curl drops a header without a value, so send it raw.
  std::string answer = test::rawExchange(server.port(),
                                         "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Origin: http://localhost:9961\r\nSec-Fetch-Site: \r\n"
                                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

// Both headers would be good evidence elsewhere, a front-end page and the valid token, yet neither
// may stand in for the missing Origin.
TEST(LocalHumanControl, ReadsNeitherRefererNorToken) {
  TestServer server([](http::Router& r) { routes(r, kToken); });
  HttpResponse res = fetch({.method = "POST",
                            .url = server.url("/api/v1/auth/login"),
                            .headers = {{"Referer", "http://localhost:9961/"}, {"Authorization", std::string("Bearer ") + kToken}},
                            .body = "{}"});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, R"({"message":"trusted origin required"})");
}

// The status names the layer that refused: 401 for the token check, 403 for the guard. The row
// that fails both expects 401, which pins the order of the two.
TEST(LocalHumanControl, RunsAfterTheTokenCheckOnAGuardedRoute) {
  TestServer server([](http::Router& r) { routes(r, kToken); });
  std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  } cases[] = {
      {"token and front end", {{"Authorization", bearer}, {"Origin", kFrontEnd}}, 200, "admin"},
      {"front end without token", {{"Origin", kFrontEnd}}, 401, kInvalidToken},
      {"neither", {{"Origin", "http://evil.example"}}, 401, kInvalidToken},
      {"token, untrusted origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403,
       R"({"message":"trusted origin required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = fetch({.method = "POST", .url = server.url("/api/v1/takeover"), .headers = c.headers, .body = "{}"});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

// A router served on any address, for peers TestServer (127.0.0.1 only) cannot be.
class AddressServer {
 public:
  // Does not throw when listening fails. The reason is kept for error(), which callers must check
  // before they use the port.
  explicit AddressServer(const std::string& address) {
    routes(router_, kToken);
    // The handler holds a pointer to the router member, so this object must stay where it was
    // built for as long as it serves.
    server_ = std::make_unique<http::HttpServer>([r = &router_](http::Context& ctx) { r->serve(ctx); });
    auto listening = server_->listen(address);
    if (!listening) {
      error_ = listening.error().message();
      return;
    }
    // serve() blocks, so it gets its own thread. The raw pointer stays valid because the
    // destructor joins this thread before the server is freed.
    serving_ = std::thread([s = server_.get()] { (void)s->serve(); });
  }
  ~AddressServer() {
    // Closing comes first because it is what ends serve(); a join before it would wait forever.
    server_->close();
    // The thread was never started if listening failed, and joining such a thread throws.
    if (serving_.joinable()) serving_.join();
  }
  // "" when listening, else why not.
  const std::string& error() const { return error_; }
  // The tests listen on port 0, which lets the system pick a free port, so the real number can
  // only be read here.
  uint16_t port() const { return server_->port(); }

 private:
  // Declared before the server so that it is destroyed after it, as the server's handler points to
  // it.
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
  std::string error_;
};

// The same trusted origin goes out over three kinds of loopback connection, and each must pass.
// The echoed address proves that the connection really had the form the row is about.
TEST(LocalHumanControl, JudgesThePeerAddress) {
  struct Case {
    const char* name;
    std::string listen;
    std::string connect;  // URL host
    int status;
    const char* body;
  } cases[] = {
      {"ipv4 loopback", "127.0.0.1:0", "127.0.0.1", 200, "127.0.0.1"},
      {"ipv6 loopback", "[::1]:0", "[::1]", 200, "::1"},
      // A dual-stack listener sees an IPv4 loopback peer as ::ffff:127.0.0.1.
      {"mapped ipv4 loopback", ":0", "127.0.0.1", 200, "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, closed and joined at the end of the loop body.
    AddressServer server(c.listen);
    // Ends the test rather than going on, as a server that is not listening has no port to connect
    // to.
    ASSERT_EQ(server.error(), "");
    HttpResponse res = fetch({.method = "POST",
                              .url = "http://" + c.connect + ":" + std::to_string(server.port()) + "/api/v1/auth/login",
                              .headers = {{"Origin", kFrontEnd}},
                              .body = "{}"});
    EXPECT_EQ(res.status, c.status) << res.error;
    EXPECT_EQ(res.body, c.body);
  }
}

// A peer outside the loopback: a documentation address on the loopback device of a network
// namespace of our own, so no packet leaves this machine's test hosts.
TEST(LocalHumanControl, RefusesAPeerOutsideTheLoopback) {
  // Declared before the server, so the server is torn down first and the namespace last.
  test::NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  // A /32 adds this one address and no wider network to the loopback device.
  ASSERT_EQ(test::runCommand({"ip", "-n", ns.name(), "addr", "add", "192.0.2.2/32", "dev", "lo"}), 0);
  std::unique_ptr<AddressServer> server;
  // A socket belongs to the network namespace it was created in, so the listener has to be made
  // inside. The client below must be too, or it could not reach this address.
  test::runInNamespace(ns, [&] { server = std::make_unique<AddressServer>("192.0.2.2:0"); });
  // The pointer is still null if the callback did not run, and the next line would then
  // dereference it.
  ASSERT_TRUE(server);
  ASSERT_EQ(server->error(), "");
  HttpResponse res;
  test::runInNamespace(ns, [&] {
    res = fetch({.method = "POST",
                 .url = "http://192.0.2.2:" + std::to_string(server->port()) + "/api/v1/auth/login",
                 .headers = {{"Origin", kFrontEnd}},
                 .body = "{}"});
  });
  EXPECT_EQ(res.status, 403) << res.error;
  // The origin is a trusted one, so only the peer address can be the cause of this refusal.
  EXPECT_EQ(res.body, R"({"message":"local browser required"})");
}

// ---- peers of other machines ----

// The server's first global layers on a loopback listener whose connection rule gives every
// peer `admission`, as the http layer does for a client of another machine.
class AdmittedServer {
 public:
  // The token layer must be added before CORS. In the other order CORS would answer a remote
  // peer's pre-flight with 204 before any token was asked for.
  AdmittedServer(http::Admission admission, std::string token) {
    router_.use(RemotePeerToken(std::move(token)));
    router_.use(CORS(kPorts));
    // Tells the two kinds of peer apart on success: a remote one with the token reads "admin", a
    // local one reads an empty body because no token check set a user.
    router_.get("/open", echoUser());
    http::HttpServerOptions options;
    options.admitConnection = [admission](const http::PeerAddress&) { return admission; };
    server_ = std::make_unique<http::HttpServer>([r = &router_](http::Context& ctx) { r->serve(ctx); }, std::move(options));
    // A constructor cannot use the ASSERT macros, as they return a value-less statement from it,
    // so a failure is recorded and the thread is left unstarted.
    if (auto listening = server_->listen("127.0.0.1:0"); !listening) {
      ADD_FAILURE() << listening.error().message();
      return;
    }
    auto started = utils::startThread("serve", [s = server_.get()] { (void)s->serve(); });
    // A failed start is recorded as well. The thread member then stays empty and the destructor
    // skips the join.
    if (!started) ADD_FAILURE() << started.error().message();
    else serving_ = std::move(*started);
  }
  ~AdmittedServer() {
    // Ends serve() on the other thread, which the join below waits for.
    server_->close();
    if (serving_.joinable()) serving_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path); }

 private:
  http::Router router_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
};

// Three servers differ only in admission and token, so a row's outcome can be traced to one of the
// two. An unrouted path gives 401 without the token and 404 with it, which shows that the check
// comes before routing and then steps aside.
TEST(RemotePeerToken, EveryRequestOfARemotePeerPassesTheTokenCheck) {
  AdmittedServer remote(http::Admission::Remote, kToken);
  AdmittedServer local(http::Admission::Local, kToken);
  AdmittedServer remoteNoToken(http::Admission::Remote, "");
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* name;
    // A pointer because the server owns a thread and cannot be copied into the table.
    AdmittedServer* server;
    const char* method;
    std::string path;
    std::string authorization;
    int status;
    const char* body;
  } cases[] = {
      {"RemoteWithoutToken", &remote, "GET", "/open", "", 401, kInvalidToken},
      {"RemoteWrongToken", &remote, "GET", "/open", "Bearer wrong", 401, kInvalidToken},
      {"RemoteBearer", &remote, "GET", "/open", bearer, 200, "admin"},
      {"RemoteQueryToken", &remote, "GET", std::string("/open?token=") + kToken, "", 200, "admin"},
      // Ahead of the CORS layer: a pre-flight and an unrouted path are refused too.
      {"RemotePreflight", &remote, "OPTIONS", "/open", "", 401, kInvalidToken},
      {"RemoteUnroutedPath", &remote, "GET", "/no/such/route", "", 401, kInvalidToken},
      {"RemoteUnroutedWithToken", &remote, "GET", "/no/such/route", bearer, 404, "404 page not found"},
      {"RemoteNoTokenConfigured", &remoteNoToken, "GET", "/open", "Bearer ", 401, kInvalidToken},
      {"LocalUntouched", &local, "GET", "/open", "", 200, ""},
      {"LocalPreflight", &local, "OPTIONS", "/open", "", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{.method = c.method, .url = c.server->url(c.path)};
    // An empty string in the table means that no header is sent.
    if (!c.authorization.empty()) req.headers.push_back({"Authorization", c.authorization});
    HttpResponse res = fetch(req);
    EXPECT_EQ(res.status, c.status) << res.error;
    EXPECT_EQ(res.body, c.body);
  }
}

// ---- cross-origin headers ----

void expectAllowHeaders(const HttpResponse& res, const std::string& allowOrigin) {
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), allowOrigin);
  // get() gives one value and would hide a second header line, while browsers reject an answer
  // that carries two allowed origins.
  EXPECT_EQ(res.headers.values("Access-Control-Allow-Origin").size(), 1u);
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Headers"), "Content-Type, Authorization, X-Requested-With");
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Credentials"), "true");
}

void expectNoAllowHeaders(const HttpResponse& res) {
  for (const char* name : kAllowHeaders) EXPECT_FALSE(res.headers.has(name)) << name;
}

TEST(CORS, ReflectsTrustedOriginsStarsMissingOnesAndIgnoresOthers) {
  TestServer server([](http::Router& r) { routes(r, kToken); });
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    std::optional<std::string> allowOrigin;  // none: no allow headers at all
  } cases[] = {
      {"front end", kFrontEnd, kFrontEnd},
      {"reflected as sent", "HTTP://LocalHost:9962", "HTTP://LocalHost:9962"},
      {"ipv6 front end", "http://[::1]:9961", "http://[::1]:9961"},
      {"no origin", {}, "*"},
      {"untrusted host", "http://evil.example", {}},
      {"untrusted port", "http://localhost:3000", {}},
      {"null origin", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{.url = server.url("/open")};
    if (c.origin) req.headers.push_back({"Origin", *c.origin});
    HttpResponse res = fetch(req);
    // Untrusted origins get 200 as well: this layer leaves out the headers and lets the browser
    // withhold the answer from the page.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "open");  // other methods go on to the handler
    if (c.allowOrigin) expectAllowHeaders(res, *c.allowOrigin);
    else expectNoAllowHeaders(res);
  }
}

TEST(CORS, EmptyOriginHeaderCountsAsUntrustedNotAbsent) {
  TestServer server([](http::Router& r) { routes(r, kToken); });
  // curl drops a header without a value, so send it raw.
  std::string answer = test::rawExchange(
      server.port(), "GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: \r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  // The four allow headers share this prefix, so one search covers them. Had the empty origin
  // counted as missing, "*" would be found here.
  EXPECT_EQ(answer.find("Access-Control-"), std::string::npos) << answer;
}

TEST(CORS, AnswersEveryPreflightWith204WhateverThePath) {
  TestServer server([](http::Router& r) { routes(r, kToken); });
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> origin;
    std::optional<std::string> allowOrigin;
  } cases[] = {
      {"unbound path, front end", "/no/such/route", kFrontEnd, kFrontEnd},
      {"unbound path, no origin", "/no/such/route", {}, "*"},
      {"unbound path, untrusted origin", "/no/such/route", "http://evil.example", {}},
      // The token check never sees a pre-flight: browsers send them without credentials.
      {"guarded route without token", "/api/v1/thing", kFrontEnd, kFrontEnd},
      {"guarded route, untrusted origin", "/api/v1/takeover", "http://evil.example", {}},
      {"route with its own OPTIONS handler", "/api/v1/options-route", kFrontEnd, kFrontEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{.method = "OPTIONS", .url = server.url(c.path)};
    if (c.origin) req.headers.push_back({"Origin", *c.origin});
    req.headers.push_back({"Access-Control-Request-Method", "POST"});
    HttpResponse res = fetch(req);
    EXPECT_EQ(res.status, 204);
    // A pre-flight that slipped through to the route's own OPTIONS handler would show "handler
    // ran" here.
    EXPECT_EQ(res.body, "");
    if (c.allowOrigin) expectAllowHeaders(res, *c.allowOrigin);
    else expectNoAllowHeaders(res);
  }
}

// Without these headers on the 401 a browser would hide the status and body from the front end,
// which could then not tell a bad token from a network failure. So CORS has to set them before the
// token check answers.
TEST(CORS, TokenRefusalOnTrustedOriginCarriesTheAllowHeaders) {
  TestServer server([](http::Router& r) { routes(r, kToken); });
  HttpResponse res = fetch({.url = server.url("/api/v1/thing"),
                            .headers = {{"Origin", kFrontEnd}, {"Authorization", "Bearer wrong"}}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kInvalidToken);
  expectAllowHeaders(res, kFrontEnd);
}

}  // namespace
}  // namespace keldaro::middleware

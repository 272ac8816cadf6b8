/*
 * Registers small route tables on a Router and checks which handler answers each request. Most
 * tests serve the table through a TestServer and judge the status, headers and body that come back
 * over HTTP; the quick-route test asks the Router directly and starts no server. The echo handler
 * puts the matched pattern and its parameters in the body, so comparing one string shows both the
 * route chosen and the values captured. Registration order matters once middleware is involved,
 * because a layer covers what is registered after it.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "support/wait.h"
#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/test_server.h"

namespace keldaro::http {
namespace {

using test::fetch;
using test::TestServer;

// Answers "<route pattern> <params>" so a test sees which route took the request.
Handler echoRoute() {
  return [](Context& ctx) {
    std::string text(ctx.fullPath());
    for (const auto& [k, v] : ctx.params()) text += " " + k + "=" + v;
    ctx.string(200, text);
  };
}

// The cases below rely on overlaps in this table: /users/new also fits /users/:id,
// /api/v1/settings has GET and POST but no other method, and /dir/ exists only with its slash.
// Changing one can turn a redirect or 404 case into a test of something else.
void routes(Router& r) {
  r.get("/users/new", echoRoute());
  r.get("/users/:id", echoRoute());
  r.get("/users/:id/files/*path", echoRoute());
  r.get("/api/v1/settings", echoRoute());
  r.post("/api/v1/settings", echoRoute());
  r.get("/dir/", echoRoute());
  auto g = r.group("/api/v2");
  g.get("/items/:id", echoRoute());
}

TEST(Router, MatchesStaticBeforeParamAndWildcardLast) {
  TestServer server(routes);
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/users/new", "/users/new"},
      {"/users/42", "/users/:id id=42"},
      {"/users/a%20b", "/users/:id id=a b"},  // parameters see the decoded path
      {"/users/7/files/a/b.txt", "/users/:id/files/*path id=7 path=/a/b.txt"},
      {"/users/7/files/", "/users/:id/files/*path id=7 path=/"},
      {"/api/v2/items/x", "/api/v2/items/:id id=x"},
      {"/dir/", "/dir/"},
  };
  for (const auto& c : cases) {
    auto res = test::get(server.url(c.path));
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST(Router, TrailingSlashRedirectsKeepTheQuery) {
  TestServer server(routes);
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* location;
  } cases[] = {
      {"GET", "/api/v1/settings/", 301, "/api/v1/settings"},
      {"GET", "/api/v1/settings/?a=1&b=2", 301, "/api/v1/settings?a=1&b=2"},
      {"POST", "/api/v1/settings/", 307, "/api/v1/settings"},
      {"GET", "/dir", 301, "/dir/"},
      {"GET", "/users/7/files", 301, "/users/7/files/"},
  };
  // A GET is redirected with 301 but a POST with 307, which obliges the client to repeat the
  // method and body. The fetch has to return the redirect itself, since following it would replace
  // the status checked here.
  for (const auto& c : cases) {
    auto res = fetch({.method = c.method, .url = server.url(c.path)});
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.headers.get("Location"), c.location) << c.method << " " << c.path;
  }
}

TEST(Router, WrongMethodAndMissingPathAnswerPlain404) {
  TestServer server(routes);
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"DELETE", "/api/v1/settings"},  // no 405
      {"HEAD", "/users/new"},          // no implicit HEAD
      {"GET", "/nothing/here"},
      {"PUT", "/api/v1/settings/"},  // no redirect to a route of another method
  };
  for (const auto& c : cases) {
    auto res = fetch({.method = c.method, .url = server.url(c.path)});
    EXPECT_EQ(res.status, 404) << c.method << " " << c.path;
    // An answer to HEAD carries no body, so only its status and Content-Type can be compared.
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(res.body, "404 page not found") << c.path;
    }
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain") << c.path;
  }
}

TEST(Router, MiddlewareAppliesToRoutesRegisteredAfterIt) {
  TestServer server([](Router& r) {
    r.get("/before", echoRoute());
    r.use([](Context& ctx) {
      ctx.responseHeaders().set("X-Layer", "1");
      ctx.next();
    });
    r.get("/after", echoRoute());
    // The status already reads 404 when this handler starts, which is why the body becomes "custom
    // 404". The layer above covers it too.
    r.noRoute({[](Context& ctx) { ctx.string(404, "custom " + std::to_string(ctx.status())); }});
  });
  EXPECT_EQ(test::get(server.url("/before")).headers.get("X-Layer"), "");
  EXPECT_EQ(test::get(server.url("/after")).headers.get("X-Layer"), "1");
  auto missing = test::get(server.url("/missing"));
  EXPECT_EQ(missing.headers.get("X-Layer"), "1");
  EXPECT_EQ(missing.body, "custom 404");
}

TEST(Router, AbortStopsTheChainAndNextRunsTheRestFirst) {
  std::vector<std::string> order;
  // Handlers append on the server's threads while the test reads, so both sides lock. The list and
  // its mutex are declared before the server and so outlive it.
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  TestServer server([&](Router& r) {
    r.use([&](Context& ctx) {
      note("outer-in");
      // Runs the rest of the chain and then comes back, so the note below sees the final status.
      ctx.next();
      note("outer-out " + std::to_string(ctx.status()));
    });
    // The guard never calls next(): the chain goes on by itself when it returns, unless it
    // aborted.
    auto guarded = r.group("/g", {[&](Context& ctx) {
      note("guard");
      if (ctx.query("ok") != "1") {
        ctx.abortWithJson(401, nlohmann::ordered_json{{"error", "Invalid token"}});
      }
    }});
    guarded.get("/x", [&](Context& ctx) {
      note("handler");
      ctx.string(200, "ok");
    });
  });
  auto refused = test::get(server.url("/g/x"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"Invalid token"})");
  // The answer may reach us before the outer layer has noted its return.
  EXPECT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(mu);
    // A refused request leaves three notes: outer-in, guard, outer-out 401. Waiting for them
    // before the second request keeps the two sequences from mixing.
    return order.size() >= 3;
  }));
  auto admitted = test::get(server.url("/g/x?ok=1"));
  EXPECT_EQ(admitted.body, "ok");
  EXPECT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(mu);
    // Three notes from the refusal and four from the admitted request, which adds the handler's.
    return order.size() >= 7;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"outer-in", "guard", "outer-out 401", "outer-in", "guard",
                                             "handler", "outer-out 200"}));
}

TEST(Router, OnlyRequestsThatReachAQuickRouteAreQuick) {
  Router r;
  r.handle("GET", "/quick", {echoRoute()}, {.quick = true});
  r.get("/slow", echoRoute());
  r.group("/g").handle("GET", "/items/:id", {echoRoute()}, {.quick = true});
  r.handle("GET", "/files/*path", {echoRoute()}, {.quick = true});
  r.get("/files/slow", echoRoute());
  struct Case {
    const char* method;
    const char* path;
    bool quick;
  } cases[] = {
      {"GET", "/quick", true},
      {"POST", "/quick", false},  // the method has no route
      {"GET", "/quick/", false},  // only redirects
      {"GET", "/slow", false},
      {"GET", "/g/items/7", true},
      {"GET", "/files/a/b", true},
      {"GET", "/files/slow", false},  // the static segment wins over the quick wildcard
      {"GET", "/nowhere", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.isQuick(c.method, c.path), c.quick) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace keldaro::http

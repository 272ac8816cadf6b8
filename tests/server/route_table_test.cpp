/*
 * Checks the server's route table at two levels: as data, and through real HTTP requests. The
 * first two tests read rows built by ServedTable over a server that is never started, and compare
 * methods, paths and guards. The last one starts a server on a background task, waits for its
 * port, sends requests to the rows that have a handler and compares each answer with the row's
 * guard.
 */
#include "server/route_table.h"

#include <future>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "server/server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::server {
namespace {

constexpr const char* kToken = "route-table-test-token";

// "/api/v1/x/:id/*path" -> "/api/v1/x/p1/rest"
std::string concretePath(const std::string& pattern) {
  // Parameter names are matched as letters only, so "/api/v1/pg/history/:id" becomes
  // "/api/v1/pg/history/p1", while a digit or underscore in a name would stay behind in the path.
  std::string path = std::regex_replace(pattern, std::regex(":[A-Za-z]+"), "p1");
  return std::regex_replace(path, std::regex("\\*[A-Za-z]+"), "rest");
}

// A server's services, for the rows built over them.
class ServedTable {
 public:
  ServedTable() : server_(Server::New(std::make_shared<config::ConfigService>(config::defaultConfig(), "config.yaml"))) {}
  std::vector<Route> table() { return routeTable(server_->services()); }

 private:
  // Members are built from top to bottom, so the folder has changed before the server is created,
  // and destroyed in reverse, so the server goes before the folder does. Keep this order.
  test::TempDir dir_;
  test::ScopedChdir chdir_{dir_.path()};  // the server keeps its data in its working folder
  std::unique_ptr<Server> server_;
};

TEST(RouteTable, EveryMethodAndPathIsUnique) {
  ServedTable served;
  auto table = served.table();
  // An exact count, so adding or removing a route means changing this number too.
  EXPECT_EQ(table.size(), 248u);
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : table) {
    // insert reports false for a pair already present. "*" counts as a method of its own here, so
    // it does not clash with "GET" on the same path.
    EXPECT_TRUE(seen.insert({r.method, r.path}).second) << r.method << " " << r.path;
  }
}

TEST(RouteTable, HistoriesAndStreamsCarryTheTokenCheck) {
  ServedTable served;
  auto table = served.table();
  auto guardOf = [&](const std::string& method, const std::string& path) {
    for (const auto& r : table) {
      if (r.method == method && r.path == path) return r.guard;
    }
    // A missing route fails the test here, because the None returned below would satisfy a row
    // that expects no guard.
    ADD_FAILURE() << "no route " << method << " " << path;
    return Guard::None;
  };
  struct Case {
    const char* method;
    const char* path;
    Guard guard;
  } cases[] = {
      {"GET", "/api/v1/mysql/history", Guard::Token},
      {"DELETE", "/api/v1/pg/history/:id", Guard::Token},
      {"POST", "/api/v1/mongo/history", Guard::Token},
      {"GET", "/api/v1/redis/history", Guard::Token},
      {"GET", "/ws/docker/exec", Guard::Token},
      {"GET", "/ws/screen", Guard::Token},
      {"GET", "/ws/fernhold/logs", Guard::Token},
      {"GET", "/ws/plugin/exec", Guard::Token},
      {"GET", "/ws/ssh", Guard::None},
      {"POST", "/api/v1/auth/login", Guard::LocalHuman},
      {"POST", "/api/v1/auth/logout", Guard::None},
      {"GET", "/api/v1/system/runtime", Guard::None},
      {"GET", "/api/v1/settings", Guard::None},
      {"GET", "/api/v1/update/version", Guard::None},
      {"POST", "/api/v1/update/download", Guard::Token},
      {"GET", "/api/v1/cmdwindow/list", Guard::Token},
      {"POST", "/api/v1/cmdwindow/takeover", Guard::TokenThenLocalHuman},
      {"POST", "/api/v1/terminal/permission", Guard::TokenThenLocalHuman},
      {"*", "/mcp/*path", Guard::None},
      {"GET", "/api/v1/browser/page", Guard::BrowserProxy},
      {"POST", "/api/v1/browser/page", Guard::BrowserProxy},
      {"GET", "/api/v1/browser/resource", Guard::BrowserProxy},
      {"GET", "/api/v1/browser/fetch", Guard::BrowserProxy},
      {"GET", "/plugin-assets/:id/*path", Guard::None},
  };
  for (const auto& c : cases) EXPECT_EQ(guardOf(c.method, c.path), c.guard) << c.method << " " << c.path;
}

// Every bound row answers its guard's refusal over real HTTP, and an unguarded row none.
TEST(RouteTable, BoundRowsEnforceTheirGuards) {
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  // Gives the token checks a value to compare with; the same one is sent as the bearer token
  // further down.
  cfg->auth.apiToken = kToken;
  auto srv = Server::New(std::make_shared<config::ConfigService>(*cfg, "config.yaml"));
  auto serving = std::async(std::launch::async, [&] { return srv->Start("127.0.0.1:0"); });
  ASSERT_TRUE(test::waitUntil([&] { return srv->port() != 0; }));
  std::string base = "http://127.0.0.1:" + std::to_string(srv->port());

  int bound = 0;
  for (const auto& r : routeTable(srv->services())) {
    if (!r.handler) continue;
    ++bound;
    // "*" is not a method to send, so GET stands in for it.
    std::string method = r.method == "*" ? "GET" : r.method;
    std::string url = base + concretePath(r.path);
    auto bare = test::fetch({.method = method, .url = url});
    SCOPED_TRACE(method + " " + r.path);
    switch (r.guard) {
      case Guard::Token:
      case Guard::TokenThenLocalHuman:
      case Guard::BrowserProxy:
        EXPECT_EQ(bare.status, 401);
        // Guard::TokenThenLocalHuman belongs to this group because its token check answers first.
        EXPECT_EQ(bare.body, R"({"error":"Invalid token"})");
        break;
      case Guard::LocalHuman:
        EXPECT_EQ(bare.status, 403);
        EXPECT_EQ(bare.body, R"({"message":"trusted origin required"})");
        break;
      case Guard::None:
        // What a handler makes of placeholder parameters is left open; only the two refusal codes
        // are ruled out.
        EXPECT_NE(bare.status, 401);
        EXPECT_NE(bare.status, 403);
        break;
    }
    // With a valid token the first check passes, and the 403 shows that the second one still
    // applies.
    if (r.guard == Guard::TokenThenLocalHuman) {
      auto tokenOnly = test::fetch({.method = method, .url = url, .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
      EXPECT_EQ(tokenOnly.status, 403);
      EXPECT_EQ(tokenOnly.body, R"({"message":"trusted origin required"})");
    }
  }
  // Without this, a table with no handlers would pass, as the loop would check nothing.
  EXPECT_GE(bound, 1);
  // Close comes before the wait, which would otherwise block for as long as Start keeps serving.
  ASSERT_TRUE(srv->Close());
  serving.wait();
}

}  // namespace
}  // namespace keldaro::server

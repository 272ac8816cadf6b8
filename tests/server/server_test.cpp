/*
 * Runs a real server on loopback, or inside network namespaces, and checks what clients and log
 * files show of it: front end files, request log and audit, recovery from a throwing handler,
 * shutdown, and which hosts and peers are refused. Each test works in a temporary working folder,
 * because the server finds web/ and data/ relative to it. Tests that need a route of their own
 * bind it on a Server before Start runs on a second thread, then wait for a nonzero port(). Most
 * others use RunningServer, which closes the server when its scope ends; tests that count log
 * lines or audit records read them only after the close.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "middleware/auth.h"

#include "server/server_fixtures.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::server {
namespace {

using namespace std::chrono_literals;

// Two index pages with different text let a test tell which folder answered. config.yaml and
// data/ssh_history.json lie beside web/, outside the served folder, with contents the climbing
// test can recognise in a reply.
class FrontEnd : public ::testing::Test {
 protected:
  FrontEnd() : chdir_(dir_.path()) {
    dir_.write("web/dist/index.html", "<html>dist index</html>");
    dir_.write("web/dist/favicon.ico", "ICO");
    dir_.write("web/dist/assets/app.js", "console.log(1)");
    dir_.write("web/dist/css/site.css", "body{}");
    dir_.write("web/index.html", "<html>web index</html>");
    dir_.write("config.yaml", "auth:\n  api_token: secret\n");
    dir_.write("data/ssh_history.json", "[]");
  }
  // Declared before chdir_: the folder has to exist before the process enters it, and members are
  // destroyed in reverse, so the working folder is restored while this one still exists.
  test::TempDir dir_;
  test::ScopedChdir chdir_;
};

// Compares whole values, so a Cache-Control with the same directives in another order counts as
// missing.
bool hasNoCacheHeaders(const test::HttpResponse& r) {
  return r.headers.get("Cache-Control") == "no-store, no-cache, must-revalidate, max-age=0" &&
         r.headers.get("Pragma") == "no-cache" && r.headers.get("Expires") == "0";
}

TEST_F(FrontEnd, ServesTheFrontEndAndFallsBackToIndex) {
  RunningServer s(config::defaultConfig());
  // Unknown paths expect the index page with 200, even for POST or a missing asset. "/apix"
  // expects the plain 404, which shows that the API exception goes by the bare prefix "/api" and
  // not by a whole path segment.
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;
    bool noCache;
  } cases[] = {
      {"GET", "/", 200, "<html>dist index</html>", true},
      {"HEAD", "/", 200, "", true},
      {"GET", "/favicon.ico", 200, "ICO", true},
      {"GET", "/assets/app.js", 200, "console.log(1)", true},
      {"GET", "/css/site.css", 200, "body{}", true},
      {"GET", "/hosts/list", 200, "<html>dist index</html>", true},
      {"POST", "/hosts/list", 200, "<html>dist index</html>", true},
      {"GET", "/assets/missing.js", 200, "<html>dist index</html>", true},
      {"GET", "/assets/", 200, "<html>dist index</html>", true},
      {"GET", "/api/v1/nothing", 404, "404 page not found", false},
      {"GET", "/apix", 404, "404 page not found", false},
      {"DELETE", "/api/v1/settings", 404, "404 page not found", false},
  };
  for (const auto& c : cases) {
    auto r = test::fetch({.method = c.method, .url = s.url(c.path)});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(hasNoCacheHeaders(r), c.noCache) << c.method << " " << c.path;
  }
  // The table compares only status, body and cache headers, so the type derived from the .js
  // ending is checked apart.
  auto js = test::get(s.url("/assets/app.js"));
  EXPECT_EQ(js.headers.get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(FrontEnd, WebFolderServesWhenDistIsMissing) {
  // Removed before the server is built, so the result does not depend on when the server chooses
  // between the two folders.
  std::filesystem::remove_all(dir_.path() / "web/dist");
  RunningServer s(config::defaultConfig());
  EXPECT_EQ(test::get(s.url("/")).body, "<html>web index</html>");
  EXPECT_EQ(test::get(s.url("/some/page")).body, "<html>web index</html>");
}

TEST_F(FrontEnd, MissingFolderAnswers404Everywhere) {
  // With both index pages gone there is nothing to fall back to, so even "/" has to answer 404.
  std::filesystem::remove_all(dir_.path() / "web");
  RunningServer s(config::defaultConfig());
  for (const char* path : {"/", "/assets/app.js", "/hosts/list"}) {
    EXPECT_EQ(test::get(s.url(path)).status, 404) << path;
  }
}

TEST_F(FrontEnd, DebugModeServesNoStaticFiles) {
  auto cfg = config::defaultConfig();
  // The fixture's files are all still in place, so the 404 below comes from the mode and not from
  // a missing folder.
  cfg.server.mode = "debug";
  RunningServer s(cfg);
  auto r = test::get(s.url("/"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
}

TEST_F(FrontEnd, PathsCannotClimbOutOfTheFrontEndFolder) {
  RunningServer s(config::defaultConfig());
  // Every attempt either gets the front end's index page or a 404; never config.yaml or data/.
  for (const char* path : {"/assets/../../config.yaml", "/assets/%2e%2e/%2e%2e/config.yaml",
                           "/assets/..%2f..%2fconfig.yaml", "/assets/%2e%2e%2f%2e%2e%2fdata%2fssh_history.json",
                           "/css/....//....//config.yaml", "/js/%00../../config.yaml", "/assets/..\\..\\config.yaml",
                           "/png/%2e%2e/%2e%2e/%2e%2e/etc/passwd"}) {
    // Written to the socket as raw bytes, so that no client library resolves the dot segments or
    // rewrites the escapes first. "%00" is three ordinary characters here and does not cut the C
    // string short.
    std::string raw = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string out = test::rawExchange(s.server().port(), raw);
    // Each search looks for one target's contents: "api_token" for config.yaml, "[]" for the
    // history file, "root:" for /etc/passwd. The status is left unchecked because both 200 and 404
    // are acceptable.
    EXPECT_EQ(out.find("api_token"), std::string::npos) << path << "\n" << out;
    EXPECT_EQ(out.find("[]"), std::string::npos) << path;
    EXPECT_EQ(out.find("root:"), std::string::npos) << path;
  }
}

TEST_F(FrontEnd, TrailingSlashOnAnApiRouteRedirects) {
  auto cfg = config::defaultConfig();
  auto srv = Server::New(configService(cfg));
  srv->engine().get("/api/v1/settings", [](http::Context& ctx) { ctx.string(200, "settings"); });
  // Routes are normally all bound by New; a late one is enough to see the router's rule here.
  std::future<Result<void>> serving = std::async(std::launch::async, [&] { return srv->Start("127.0.0.1:0"); });
  // Port 0 in the address lets the system pick a free port; port() stays 0 until the server
  // listens, so no request may be sent before this.
  ASSERT_TRUE(test::waitUntil([&] { return srv->port() != 0; }));
  auto r = test::get("http://127.0.0.1:" + std::to_string(srv->port()) + "/api/v1/settings/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.get("Location"), "/api/v1/settings");
  // Close has to come before the wait: Start keeps its thread until the server is closed.
  ASSERT_TRUE(srv->Close());
  serving.wait();
}

// Threads of this process the HTTP server named "http-worker".
int workerThreads() {
  // Linux lists each thread as a folder under /proc/self/task, with its name in comm. The kernel
  // keeps 15 characters of a name, so the 11 of "http-worker" fit. A thread that ends during the
  // scan leaves the name empty and is not counted.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "http-worker";
  }
  return n;
}

TEST(ServerQuickRoutes, RuntimeAndLogoutAreServedWithoutAWorker) {
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  RunningServer s(config::defaultConfig());
  EXPECT_EQ(test::get(s.url("/api/v1/system/runtime")).status, 200);
  EXPECT_EQ(test::fetch({.method = "POST", .url = s.url("/api/v1/auth/logout")}).status, 200);
  // The count covers the whole process, so it must be taken before any request that needs a
  // worker, and no server of an earlier test may still be running.
  EXPECT_EQ(workerThreads(), 0);
  // Every other route still runs on a worker.
  EXPECT_EQ(test::get(s.url("/api/v1/settings")).status, 200);
  // The worker outlives its request, so it can still be counted after the reply; one request has
  // started exactly one.
  EXPECT_EQ(workerThreads(), 1);
}

TEST(ServerLog, TokenValueNeverReachesTheRequestLog) {
  test::TempDir dir;  // the server writes data/ into its working folder
  test::ScopedChdir chdir(dir.path());
  // Set up before the server starts and read after it is gone, so the capture spans the server's
  // whole life.
  test::LogCapture log;
  {
    RunningServer s(config::defaultConfig());
    test::get(s.url("/api/v1/x?a=1&token=SuperSecret123&b=2"));
    // "%65" is an "e", so the name decodes to "token": masking has to recognise the decoded name,
    // not just the literal spelling.
    test::get(s.url("/api/v1/x?tok%65n=SuperSecret456"));
  }
  std::string text = log.text();
  // The common prefix of both values, so one search covers the plain and the escaped request.
  EXPECT_EQ(text.find("SuperSecret"), std::string::npos) << text;
  // Only the value may be replaced; the neighbouring parameters and their order stay readable.
  EXPECT_NE(text.find("/api/v1/x?a=1&token=***&b=2"), std::string::npos) << text;
}

// A server on the default data folder keeps its audit file at data/audit.log under the working
// folder.
TEST(ServerLog, NoLogHoldsTheTokenAndTheAuditKnowsTheUser) {
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  test::LogCapture log;
  auto cfg = config::defaultConfig();
  cfg.auth.apiToken = "TopSecretToken42";
  auto srv = Server::New(configService(cfg));
  // The token check is the route's only handler, so a 200 means no more than that the check let
  // the request through.
  srv->engine().get("/api/guarded", middleware::Auth("TopSecretToken42"));
  auto serving = std::async(std::launch::async, [&] { return srv->Start("127.0.0.1:0"); });
  ASSERT_TRUE(test::waitUntil([&] { return srv->port() != 0; }));
  std::string base = "http://127.0.0.1:" + std::to_string(srv->port());
  EXPECT_EQ(test::get(base + "/api/guarded?token=TopSecretToken42").status, 200);
  EXPECT_EQ(test::fetch({.url = base + "/api/guarded", .headers = {{"Authorization", "Bearer TopSecretToken42"}}}).status, 200);
  EXPECT_EQ(test::get(base + "/api/guarded").status, 401);
  EXPECT_EQ(test::fetch({.method = "OPTIONS", .url = base + "/api/guarded"}).status, 204);
  // The server is closed before the audit file is opened, so no record is still on its way to
  // disk.
  ASSERT_TRUE(srv->Close());
  serving.wait();

  std::ifstream in(dir.path() / "data/audit.log");
  std::stringstream audit;
  audit << in.rdbuf();
  // str() copies the text without moving the read position, so the getline loop below still starts
  // at the first record.
  EXPECT_EQ(audit.str().find("TopSecretToken42"), std::string::npos) << audit.str();
  EXPECT_EQ(log.text().find("TopSecretToken42"), std::string::npos) << log.text();
  // Three records (the pre-flight leaves none): two passed the token check, one did not.
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(audit, line);) records.push_back(nlohmann::json::parse(line));
  // Stops the test here on a wrong count, since the lines below index the records directly. Their
  // order is that of the requests, which were sent one after another.
  ASSERT_EQ(records.size(), 3u) << audit.str();
  EXPECT_EQ(records[0]["user"], "admin");
  EXPECT_EQ(records[1]["user"], "admin");
  EXPECT_EQ(records[2]["user"], "anonymous");
  EXPECT_EQ(records[2]["status"], 401);
  EXPECT_EQ(records[0]["path"], "/api/guarded");
}

TEST(ServerRecovery, PanicAnswers500AndTheNextRequestIsServed) {
  test::TempDir dir;  // the server writes data/ into its working folder
  test::ScopedChdir chdir(dir.path());
  auto srv = Server::New(configService(config::defaultConfig()));
  srv->engine().get("/api/panic", [](http::Context&) { throw std::runtime_error("handler exploded"); });
  srv->engine().get("/api/ok", [](http::Context& ctx) { ctx.string(200, "fine"); });
  std::future<Result<void>> serving = std::async(std::launch::async, [&] { return srv->Start("127.0.0.1:0"); });
  ASSERT_TRUE(test::waitUntil([&] { return srv->port() != 0; }));
  std::string base = "http://127.0.0.1:" + std::to_string(srv->port());
  // Captures the stderr of the whole process, so a report written on a server thread is caught
  // too. It is read as soon as the reply is in, so the server has to report before it answers.
  testing::internal::CaptureStderr();
  auto bad = test::get(base + "/api/panic");
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.status, 500);
  // The exception's text belongs in the report only; the client gets a bare 500.
  EXPECT_EQ(bad.body, "");
  EXPECT_NE(report.find("handler exploded"), std::string::npos) << report;
  EXPECT_EQ(test::get(base + "/api/ok").body, "fine");
  ASSERT_TRUE(srv->Close());
  serving.wait();
}

// Notes that the server asked for its sessions to be closed. The flag is atomic because CloseAll
// may run on another thread than the test that reads it.
class RecordingCloser : public SessionCloser {
 public:
  void CloseAll() override { closed = true; }
  std::atomic<bool> closed{false};
};

TEST(ServerLifecycle, CloseBeforeStartClosesSessionsAndSucceeds) {
  test::TempDir dir;  // the server writes data/ into its working folder
  test::ScopedChdir chdir(dir.path());
  auto closer = std::make_shared<RecordingCloser>();
  // The server gets a shared pointer, and the test keeps its own to read the flag after Close.
  auto srv = Server::New(configService(config::defaultConfig()), {.sessions = closer});
  EXPECT_TRUE(srv->Close());
  EXPECT_TRUE(closer->closed);
}

TEST(ServerLifecycle, CloseCutsALongDownloadAfterTheDeadline) {
  test::TempDir dir;  // the server writes data/ into its working folder
  test::ScopedChdir chdir(dir.path());
  auto closer = std::make_shared<RecordingCloser>();
  auto srv = Server::New(configService(config::defaultConfig()), {.sessions = closer});
  std::promise<void> started;
  srv->engine().get("/api/download", [&](http::Context& ctx) {
    // Far more than can be sent: at most 4096 bytes a millisecond is about 4 MB a second, so the
    // download would take days. The handler ends only when write fails, which happens once the
    // connection is cut.
    ctx.responseHeaders().set("Content-Length", "1000000000000");
    started.set_value();
    std::string chunk(4096, 'x');
    while (ctx.write(chunk)) std::this_thread::sleep_for(1ms);
  });
  std::future<Result<void>> serving = std::async(std::launch::async, [&] { return srv->Start("127.0.0.1:0"); });
  ASSERT_TRUE(test::waitUntil([&] { return srv->port() != 0; }));
  auto download = std::async(std::launch::async, [&] { return test::get("http://127.0.0.1:" + std::to_string(srv->port()) + "/api/download"); });
  // Close must meet a handler that is already running; called earlier it could find nothing to
  // wait for and succeed at once.
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  auto closed = srv->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closer->closed);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrorKind::Timeout));
  // Brackets the grace period: under 2.9 s the download was cut without its time to finish, and at
  // 6 s or more Close went on waiting past its deadline.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  auto served = serving.get();
  ASSERT_FALSE(served);
  // Start reports Closed after a shutdown even when Close itself timed out, so its caller can tell
  // a requested end from a failure to serve.
  EXPECT_TRUE(served.error().is(ErrorKind::Closed));
  // The client received fewer bytes than Content-Length announced, so it sees a failed transfer
  // and not a short success.
  EXPECT_NE(download.get().error, "");
}

TEST(ServerLifecycle, StartOnABusyPortFailsAtOnce) {
  test::TempDir dir;  // the server writes data/ into its working folder
  test::ScopedChdir chdir(dir.path());
  RunningServer first(config::defaultConfig());
  auto second = Server::New(configService(config::defaultConfig()));
  // Called on the test's own thread, which works only because Start fails here; a successful Start
  // would block until Close.
  auto r = second->Start("127.0.0.1:" + std::to_string(first.server().port()));
  ASSERT_FALSE(r);
  // Closed stands for an ordinary shutdown, so a failed bind must carry another kind.
  EXPECT_FALSE(r.error().is(ErrorKind::Closed));
}

// ---- who may ask ----

std::vector<nlohmann::json> auditRecords(const std::filesystem::path& dir) {
  // Reads one JSON document per line. A missing file gives an empty list, while a malformed line
  // throws and so fails the calling test.
  std::ifstream in(dir / "data/audit.log");
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

// A page whose name was rebound to 127.0.0.1 still sends its own name as Host.
TEST(HostCheck, LoopbackListenerAnswersOnlyLoopbackNames) {
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  test::LogCapture log;
  auto cfg = config::defaultConfig();
  cfg.server.host = "keldaro.test";  // a name of the user's for this machine
  // The accepted rows show that case and port are ignored and that any 127.x.x.x address will do.
  // The refused ones show that a loopback name must be the whole host, not just its beginning, and
  // that a second Host header spoils a good first one.
  struct Case {
    const char* name;
    const char* head;  // after the request line
    bool served;
  } cases[] = {
      {"Ip", "Host: 127.0.0.1:9961\r\n", true},
      {"OtherLoopbackIp", "Host: 127.8.9.10\r\n", true},
      {"Localhost", "Host: LocalHost:80\r\n", true},
      {"V6Loopback", "Host: [::1]:9961\r\n", true},
      {"ConfiguredName", "Host: KELDARO.test:9961\r\n", true},
      {"RebindingName", "Host: evil.example:9961\r\n", false},
      {"LoopbackAsSubdomain", "Host: 127.0.0.1.evil.example\r\n", false},
      {"LocalhostAsPrefix", "Host: localhost.evil.example\r\n", false},
      {"OtherAddress", "Host: 10.0.0.1\r\n", false},
      {"EmptyHost", "Host: \r\n", false},
      {"SecondHost", "Host: localhost\r\nHost: evil.example\r\n", false},
  };
  // Counts the accepted rows, five here; the log and the audit must each hold exactly that many
  // entries.
  int served = 0;
  {
    RunningServer s(cfg);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::string out = test::rawExchange(s.port(), std::string("GET /api/v1/settings HTTP/1.1\r\n") + c.head +
                                                         "Connection: close\r\n\r\n");
      if (c.served) {
        ++served;
        EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
      } else {
        EXPECT_TRUE(out.starts_with("HTTP/1.1 421 Misdirected Request\r\n")) << out;
        EXPECT_TRUE(out.ends_with(R"({"message":"unknown host"})")) << out;
      }
    }
    // Without a Host at all (HTTP/1.0) there is no name to trust either.
    EXPECT_TRUE(test::rawExchange(s.port(), "GET /api/v1/settings HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 421 "));
  }
  // The refusals ran ahead of every layer: neither the request log nor the audit saw them.
  std::string text = log.text();
  // Each logged request carries one "[HTTP]" mark, so counting the marks counts the requests that
  // reached the log.
  std::size_t logged = 0;
  for (std::size_t at = text.find("[HTTP]"); at != std::string::npos; at = text.find("[HTTP]", at + 1)) ++logged;
  EXPECT_EQ(logged, static_cast<std::size_t>(served)) << text;
  EXPECT_EQ(text.find(" 421 "), std::string::npos) << text;
  EXPECT_EQ(auditRecords(dir.path()).size(), static_cast<std::size_t>(served));
}

// On other addresses people reach the machine by names the server cannot know.
TEST(HostCheck, ListenerOnEveryAddressChecksNoHost) {
  ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
  test::NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  auto cfg = config::defaultConfig();
  cfg.server.host = "0.0.0.0";
  std::unique_ptr<RunningServer> s;
  // Built inside the namespace because the server's threads stay in the namespace of the thread
  // that constructs it.
  test::runInNamespace(ns, [&] { s = std::make_unique<RunningServer>(cfg, nullptr, "0.0.0.0:0"); });
  ASSERT_TRUE(s && s->port() != 0);
  test::HttpResponse r;
  test::runInNamespace(ns, [&] { r = test::fetch({.url = s->url("/api/v1/settings"), .headers = {{"Host", "evil.example"}}}); });
  EXPECT_EQ(r.status, 200) << r.error;
}

// Peers of another machine, on real addresses: every route wants the token, those without a
// guard of their own and the WebSocket and MCP endpoints included; a local peer keeps today's
// rules.
TEST(RemotePeers, EveryRouteWantsTheToken) {
  ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
  constexpr const char* kToken = "remote-peer-token";
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  auto cfg = config::defaultConfig();
  cfg.server.host = "0.0.0.0";
  cfg.auth.apiToken = kToken;
  std::unique_ptr<RunningServer> s;
  test::runInNamespace(hosts.server, [&] { s = std::make_unique<RunningServer>(cfg, nullptr, "0.0.0.0:0"); });
  ASSERT_TRUE(s && s->port() != 0);

  // Sends one request from inside the given namespace, which decides whether the server sees a
  // local or a remote peer.
  auto from = [&](const test::NetNamespace& ns, test::HttpRequest request) {
    test::HttpResponse r;
    test::runInNamespace(ns, [&] { r = test::fetch(request); });
    return r;
  };
  // Mixes guarded and open routes, an unknown path, the front end and a pre-flight, since the
  // remote rule must not depend on what a path leads to. With the five credentials below this
  // makes 55 pairs, each sent from both sides.
  struct Route {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/api/v1/settings"},     {"POST", "/api/v1/settings/theme"}, {"GET", "/api/v1/system/runtime"},
      {"POST", "/api/v1/auth/logout"}, {"GET", "/ws/ssh"},                 {"GET", "/mcp"},
      {"POST", "/mcp/tools"},          {"GET", "/"},                       {"GET", "/api/v1/nothing"},
      {"OPTIONS", "/api/v1/settings"}, {"GET", "/api/v1/ssh/sessions"},
  };
  struct Credential {
    const char* name;
    const char* authorization;  // "" for none
    const char* query;
    bool valid;
  } credentials[] = {
      {"None", "", "", false},
      {"WrongBearer", "Bearer wrong", "", false},
      {"WrongQuery", "", "?token=wrong", false},
      {"Bearer", "Bearer remote-peer-token", "", true},
      {"Query", "", "?token=remote-peer-token", true},
  };
  for (const auto& route : routes) {
    for (const auto& cred : credentials) {
      SCOPED_TRACE(std::string(route.method) + " " + route.path + " " + cred.name);
      auto request = [&](const char* host) {
        test::HttpRequest r{.method = route.method, .url = s->url(route.path, host) + cred.query};
        if (*cred.authorization) r.headers.push_back({"Authorization", cred.authorization});
        return r;
      };
      // Both sides dial the same non-loopback address, so the replies can differ only because of
      // where the peer is.
      auto remote = from(hosts.client, request(TwoHosts::kServerIp));
      auto local = from(hosts.server, request(TwoHosts::kServerIp));
      // Status 0 means that no reply came; two such failures would otherwise pass as equal below.
      ASSERT_NE(remote.status, 0) << remote.error;
      if (cred.valid) {
        // The local reply serves as the expected value, so the table needs no status per route: an
        // unknown path may be 404 on both sides.
        EXPECT_EQ(remote.status, local.status);
      } else {
        // Holds for the unknown path and the pre-flight too, so the token check has to come before
        // routing and the CORS layer.
        EXPECT_EQ(remote.status, 401);
        EXPECT_EQ(remote.body, R"({"error":"Invalid token"})");
      }
    }
  }
  // Locally nothing changed: the settings need no token, a pre-flight ends at the CORS layer.
  EXPECT_EQ(from(hosts.server, {.url = s->url("/api/v1/settings", TwoHosts::kServerIp)}).status, 200);
  EXPECT_EQ(from(hosts.server, {.method = "OPTIONS", .url = s->url("/api/v1/settings", TwoHosts::kServerIp)}).status, 204);
  // A WebSocket upgrade is refused before any handler sees it.
  auto upgrade = from(hosts.client, {.url = s->url("/ws/ssh?sessionId=1", TwoHosts::kServerIp),
                                     .headers = {{"Connection", "Upgrade"},
                                                 {"Upgrade", "websocket"},
                                                 {"Sec-WebSocket-Version", "13"},
                                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
  EXPECT_EQ(upgrade.status, 401);
}

// With no descriptor left for the socket-table lookup the rule cannot be applied: the peer gets
// 503, not the "local browser required" meant for other accounts.
TEST(ServerAdmission, NoDescriptorForTheLookupAnswers503) {
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  RunningServer s(config::defaultConfig());
  // Opened before the limit is tightened, because connect needs a descriptor of its own and none
  // would be left for it.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The limit bounds descriptor numbers, not how many are open, so it is set from the highest
  // number in use: with 12 it becomes 28, and 27 is the last that can be handed out. Files already
  // open keep working.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  // Takes every free number below the limit and stops when open fails.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // One free slot: the server's accept takes it and the lookup finds none.
  ::close(filler.back());
  // Dropped from the list so the cleanup loop does not close the same number again, which by then
  // may belong to the server.
  filler.pop_back();
  std::string answer;
  if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    pollfd p{client, POLLIN, 0};
    char buf[512];
    ssize_t n = 0;
    // One read is enough, as the checks need only the start of the reply. A timeout or failed read
    // leaves the answer empty, and the 503 check then fails.
    if (::poll(&p, 1, 5000) == 1 && (n = ::recv(client, buf, sizeof buf, 0)) > 0) answer.assign(buf, static_cast<std::size_t>(n));
  }
  // Descriptors and limit are restored before the checks, so that the last request can open a
  // socket and be served.
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_EQ(answer.find("local browser required"), std::string::npos) << answer;
  // The same server answers normally once descriptors are free, so the refusal lasts no longer
  // than the shortage.
  EXPECT_EQ(test::get(s.url("/api/v1/settings")).status, 200);
}

}  // namespace
}  // namespace keldaro::server

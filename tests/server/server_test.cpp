#include "server/server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "middleware/auth.h"

#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::server {
namespace {

using namespace std::chrono_literals;

// A Server started on a free loopback port inside its own working folder.
class RunningServer {
 public:
  explicit RunningServer(config::Config cfg, std::shared_ptr<SessionCloser> sessions = nullptr)
      : server_(Server::New(std::make_shared<config::Config>(std::move(cfg)), std::move(sessions))) {
    serving_ = std::async(std::launch::async, [this] { return server_->Start("127.0.0.1:0"); });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_->port() == 0 && std::chrono::steady_clock::now() < deadline) {
      if (serving_.wait_for(5ms) == std::future_status::ready) break;
    }
    if (server_->port() == 0) ADD_FAILURE() << "server did not start listening";
  }
  ~RunningServer() {
    (void)server_->Close();
    serving_.wait();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path); }
  Server& server() { return *server_; }
  Result<void> waitServing() { return serving_.get(); }

 private:
  std::unique_ptr<Server> server_;
  std::future<Result<void>> serving_;
};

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
  test::TempDir dir_;
  test::ScopedChdir chdir_;
};

bool hasNoCacheHeaders(const test::HttpResponse& r) {
  return r.headers.get("Cache-Control") == "no-store, no-cache, must-revalidate, max-age=0" &&
         r.headers.get("Pragma") == "no-cache" && r.headers.get("Expires") == "0";
}

TEST_F(FrontEnd, ServesTheFrontEndAndFallsBackToIndex) {
  RunningServer s(config::defaultConfig());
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
  auto js = test::get(s.url("/assets/app.js"));
  EXPECT_EQ(js.headers.get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(FrontEnd, WebFolderServesWhenDistIsMissing) {
  std::filesystem::remove_all(dir_.path() / "web/dist");
  RunningServer s(config::defaultConfig());
  EXPECT_EQ(test::get(s.url("/")).body, "<html>web index</html>");
  EXPECT_EQ(test::get(s.url("/some/page")).body, "<html>web index</html>");
}

TEST_F(FrontEnd, MissingFolderAnswers404Everywhere) {
  std::filesystem::remove_all(dir_.path() / "web");
  RunningServer s(config::defaultConfig());
  for (const char* path : {"/", "/assets/app.js", "/hosts/list"}) {
    EXPECT_EQ(test::get(s.url(path)).status, 404) << path;
  }
}

TEST_F(FrontEnd, DebugModeServesNoStaticFiles) {
  auto cfg = config::defaultConfig();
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
    std::string raw = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string out = test::rawExchange(s.server().port(), raw);
    EXPECT_EQ(out.find("api_token"), std::string::npos) << path << "\n" << out;
    EXPECT_EQ(out.find("[]"), std::string::npos) << path;
    EXPECT_EQ(out.find("root:"), std::string::npos) << path;
  }
}

TEST_F(FrontEnd, TrailingSlashOnAnApiRouteRedirects) {
  auto cfg = config::defaultConfig();
  auto srv = Server::New(std::make_shared<config::Config>(cfg));
  srv->engine().get("/api/v1/settings", [](http::Context& ctx) { ctx.string(200, "settings"); });
  // Routes are normally all bound by New; a late one is enough to see the router's rule here.
  std::future<Result<void>> serving = std::async(std::launch::async, [&] { return srv->Start("127.0.0.1:0"); });
  ASSERT_TRUE(test::waitUntil([&] { return srv->port() != 0; }));
  auto r = test::get("http://127.0.0.1:" + std::to_string(srv->port()) + "/api/v1/settings/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.get("Location"), "/api/v1/settings");
  ASSERT_TRUE(srv->Close());
  serving.wait();
}

TEST(ServerLog, TokenValueNeverReachesTheRequestLog) {
  test::TempDir dir;  // the server writes data/ into its working folder
  test::ScopedChdir chdir(dir.path());
  test::LogCapture log;
  {
    RunningServer s(config::defaultConfig());
    test::get(s.url("/api/v1/x?a=1&token=SuperSecret123&b=2"));
    test::get(s.url("/api/v1/x?tok%65n=SuperSecret456"));
  }
  std::string text = log.text();
  EXPECT_EQ(text.find("SuperSecret"), std::string::npos) << text;
  EXPECT_NE(text.find("/api/v1/x?a=1&token=***&b=2"), std::string::npos) << text;
}

// The audit file is opened once per process, in the working folder of the first request; CTest
// runs every test in a process of its own.
TEST(ServerLog, NoLogHoldsTheTokenAndTheAuditKnowsTheUser) {
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  test::LogCapture log;
  auto cfg = config::defaultConfig();
  cfg.auth.apiToken = "TopSecretToken42";
  auto srv = Server::New(std::make_shared<config::Config>(cfg));
  srv->engine().get("/api/guarded", middleware::Auth("TopSecretToken42"));
  auto serving = std::async(std::launch::async, [&] { return srv->Start("127.0.0.1:0"); });
  ASSERT_TRUE(test::waitUntil([&] { return srv->port() != 0; }));
  std::string base = "http://127.0.0.1:" + std::to_string(srv->port());
  EXPECT_EQ(test::get(base + "/api/guarded?token=TopSecretToken42").status, 200);
  EXPECT_EQ(test::fetch({.url = base + "/api/guarded", .headers = {{"Authorization", "Bearer TopSecretToken42"}}}).status, 200);
  EXPECT_EQ(test::get(base + "/api/guarded").status, 401);
  EXPECT_EQ(test::fetch({.method = "OPTIONS", .url = base + "/api/guarded"}).status, 204);
  ASSERT_TRUE(srv->Close());
  serving.wait();

  std::ifstream in(dir.path() / "data/audit.log");
  std::stringstream audit;
  audit << in.rdbuf();
  EXPECT_EQ(audit.str().find("TopSecretToken42"), std::string::npos) << audit.str();
  EXPECT_EQ(log.text().find("TopSecretToken42"), std::string::npos) << log.text();
  // Three records (the pre-flight leaves none): two passed the token check, one did not.
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(audit, line);) records.push_back(nlohmann::json::parse(line));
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
  auto srv = Server::New(std::make_shared<config::Config>(config::defaultConfig()));
  srv->engine().get("/api/panic", [](http::Context&) { throw std::runtime_error("handler exploded"); });
  srv->engine().get("/api/ok", [](http::Context& ctx) { ctx.string(200, "fine"); });
  std::future<Result<void>> serving = std::async(std::launch::async, [&] { return srv->Start("127.0.0.1:0"); });
  ASSERT_TRUE(test::waitUntil([&] { return srv->port() != 0; }));
  std::string base = "http://127.0.0.1:" + std::to_string(srv->port());
  testing::internal::CaptureStderr();
  auto bad = test::get(base + "/api/panic");
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "");
  EXPECT_NE(report.find("handler exploded"), std::string::npos) << report;
  EXPECT_EQ(test::get(base + "/api/ok").body, "fine");
  ASSERT_TRUE(srv->Close());
  serving.wait();
}

class RecordingCloser : public SessionCloser {
 public:
  void CloseAll() override { closed = true; }
  std::atomic<bool> closed{false};
};

TEST(ServerLifecycle, CloseBeforeStartClosesSessionsAndSucceeds) {
  test::TempDir dir;  // the server writes data/ into its working folder
  test::ScopedChdir chdir(dir.path());
  auto closer = std::make_shared<RecordingCloser>();
  auto srv = Server::New(std::make_shared<config::Config>(config::defaultConfig()), closer);
  EXPECT_TRUE(srv->Close());
  EXPECT_TRUE(closer->closed);
}

TEST(ServerLifecycle, CloseCutsALongDownloadAfterTheDeadline) {
  test::TempDir dir;  // the server writes data/ into its working folder
  test::ScopedChdir chdir(dir.path());
  auto closer = std::make_shared<RecordingCloser>();
  auto srv = Server::New(std::make_shared<config::Config>(config::defaultConfig()), closer);
  std::promise<void> started;
  srv->engine().get("/api/download", [&](http::Context& ctx) {
    ctx.responseHeaders().set("Content-Length", "1000000000000");
    started.set_value();
    std::string chunk(4096, 'x');
    while (ctx.write(chunk)) std::this_thread::sleep_for(1ms);
  });
  std::future<Result<void>> serving = std::async(std::launch::async, [&] { return srv->Start("127.0.0.1:0"); });
  ASSERT_TRUE(test::waitUntil([&] { return srv->port() != 0; }));
  auto download = std::async(std::launch::async, [&] { return test::get("http://127.0.0.1:" + std::to_string(srv->port()) + "/api/download"); });
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  auto closed = srv->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closer->closed);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrorKind::Timeout));
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  auto served = serving.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().is(ErrorKind::Closed));
  EXPECT_NE(download.get().error, "");
}

TEST(ServerLifecycle, StartOnABusyPortFailsAtOnce) {
  test::TempDir dir;  // the server writes data/ into its working folder
  test::ScopedChdir chdir(dir.path());
  RunningServer first(config::defaultConfig());
  auto second = Server::New(std::make_shared<config::Config>(config::defaultConfig()));
  auto r = second->Start("127.0.0.1:" + std::to_string(first.server().port()));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrorKind::Closed));
}

}  // namespace
}  // namespace keldaro::server

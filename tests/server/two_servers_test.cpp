// Servers share nothing: two in one process, each on a data folder of its own, serve at once and
// each sees only its own sessions, histories, settings, configuration and audit records.
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_service.h"
#include "server/server_fixtures.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace keldaro::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One server with its folder: the configuration file and the data folder live in it.
class Served {
 public:
  Served(std::string name, const fs::path& folder) : name_(std::move(name)), folder_(folder) {
    auto cfg = config::defaultConfig();
    cfg.auth.apiToken = "token-" + name_;
    cfg.ssh.keepAlive = false;
    server_ = std::make_unique<RunningServer>(std::make_shared<config::ConfigService>(cfg, folder_ / "config.yaml"),
                                              ServerOptions{.dataDir = folder_ / "data"});
  }

  test::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return test::fetch({.method = method,
                        .url = server_->url(path),
                        .headers = {{"Authorization", "Bearer token-" + name_}},
                        .body = body});
  }
  json callJson(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = call(method, path, body);
    auto doc = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << method << " " << path << ": " << r.status << " " << r.body;
    return doc.is_discarded() ? json() : doc;
  }
  // Connects a session under the alias name() and changes a setting of each kind, all through
  // the routes; the last request names the server, for its audit file.
  void use(const test::SshServer& sshd, const std::string& theme, bool disableGpu) {
    auto connected = callJson("POST", "/api/v1/ssh/connect",
                              json{{"host", sshd.host()},
                                   {"port", sshd.port()},
                                   {"username", sshd.user()},
                                   {"password", sshd.password()},
                                   {"alias", name_}}
                                  .dump());
    EXPECT_EQ(connected["success"], true) << connected.dump();
    EXPECT_EQ(call("POST", "/api/v1/settings/theme", json{{"theme", theme}}.dump()).status, 200);
    EXPECT_EQ(call("POST", "/api/v1/settings/disable-gpu", json{{"disable", disableGpu}}.dump()).status, 200);
    EXPECT_EQ(call("GET", "/api/v1/only-" + name_).status, 404);
  }
  void close() { server_.reset(); }

  const std::string& name() const { return name_; }
  fs::path data() const { return folder_ / "data"; }
  const fs::path& folder() const { return folder_; }

 private:
  std::string name_;
  fs::path folder_;
  std::unique_ptr<RunningServer> server_;
};

TEST(TwoServers, EachKeepsItsOwnSessionsStoresConfigurationAndAudit) {
  auto sshd = test::SshServer::start();
  ASSERT_TRUE(sshd);
  test::TempDir work;
  test::ScopedChdir chdir(work.path());  // nothing may land in the working folder
  test::TempDir folderA;
  test::TempDir folderB;
  Served a("alpha", folderA.path());
  Served b("beta", folderB.path());

  // Both at once: a second server must not take over the first one's services.
  auto usingA = std::async(std::launch::async, [&] { a.use(*sshd, "dark", true); });
  auto usingB = std::async(std::launch::async, [&] { b.use(*sshd, "classic", false); });
  usingA.get();
  usingB.get();

  struct Expected {
    Served& server;
    const char* other;
    const char* theme;
    bool gpuDisabled;
  };
  for (const Expected& e : {Expected{a, "beta", "dark", true}, Expected{b, "alpha", "classic", false}}) {
    Served& s = e.server;
    SCOPED_TRACE(s.name());
    auto sessions = s.callJson("GET", "/api/v1/ssh/sessions")["data"];
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_EQ(sessions[0]["sessionId"], "ssh_0");
    EXPECT_EQ(sessions[0]["alias"], s.name());
    // One host, port and user in both: a shared history would hold one entry with the last alias.
    auto history = s.callJson("GET", "/api/v1/ssh/history")["data"];
    ASSERT_EQ(history.size(), 1u) << history.dump();
    EXPECT_EQ(history[0]["alias"], s.name());
    EXPECT_EQ(s.callJson("GET", "/api/v1/settings")["data"]["theme"], e.theme);
    EXPECT_EQ(s.callJson("GET", "/api/v1/settings/disable-gpu")["data"], e.gpuDisabled);

    std::string settingsFile = test::readFile(s.data() / "settings.json");
    EXPECT_NE(settingsFile.find(std::string("\"theme\": \"") + e.theme + "\""), std::string::npos) << settingsFile;
    std::string historyFile = test::readFile(s.data() / "ssh_history.json");
    EXPECT_NE(historyFile.find("\"alias\": \"" + s.name() + "\""), std::string::npos) << historyFile;
    EXPECT_EQ(historyFile.find(e.other), std::string::npos) << historyFile;
    std::string configFile = test::readFile(s.folder() / "config.yaml");
    EXPECT_NE(configFile.find(std::string("\n    disable_gpu: ") + (e.gpuDisabled ? "true" : "false") + "\n"),
              std::string::npos)
        << configFile;
    std::string audit = test::readFile(s.data() / "audit.log");
    EXPECT_NE(audit.find("\"path\":\"/api/v1/only-" + s.name() + "\""), std::string::npos) << audit;
    EXPECT_EQ(audit.find(std::string("/api/v1/only-") + e.other), std::string::npos) << audit;
    EXPECT_NE(test::readFile(s.data() / "known_hosts").find(std::to_string(sshd->port())), std::string::npos);
  }
  EXPECT_TRUE(test::namesIn(work.path()).empty()) << "the working folder was written to";

  // Closing one server ends its sessions only.
  a.close();
  auto left = b.callJson("GET", "/api/v1/ssh/sessions")["data"];
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left[0]["alias"], "beta");
  EXPECT_EQ(b.callJson("POST", "/api/v1/ssh/execute", R"({"sessionId":"ssh_0","command":"echo still"})")["data"],
            "still\n");
}

}  // namespace
}  // namespace keldaro::server

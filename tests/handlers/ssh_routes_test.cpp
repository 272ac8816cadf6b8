/*
 * Runs the API server against a real sshd and talks to it as a client would, over HTTP and web
 * sockets. The tests cover the login by origin, the life of an SSH session from connecting to
 * disconnecting, the health check and the terminal socket. The fixture starts sshd first and then
 * a server of its own for each test, so the first successful connect gives the session "ssh_0", an
 * id later requests in the test rely on. Most checks go through the answers; some look into the
 * server's own stores and its session manager.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include <nlohmann/json.hpp>

#include "server/server.h"
#include "storage/ssh_history.h"
#include "support/http_client.h"
#include "support/running_api.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace keldaro::server {
namespace {

using nlohmann::json;
constexpr char kToken[] = "route-test-token";
// The tests just name this port in Origin headers; they never connect to it.
constexpr int kWebPort = 5173;

// The whole server on a free port, serving from a folder of its own, with a real sshd beside it.
class SshRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // sshd's MaxSessions limits the session channels open on one connection. The health test
    // relies on the limit of two to use them all up.
    sshd_ = test::SshServer::start(test::SshServer::Options{.extraConfig = {"MaxSessions 2"}});
    // A fatal failure in SetUp skips the test body, so the tests can use sshd_ without checking
    // it.
    ASSERT_TRUE(sshd_);
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->auth.apiToken = kToken;
    cfg->ssh.keepAlive = false;
    cfg->server.webPort = kWebPort;  // the front end's port: origins naming it are trusted
    api_ = std::make_unique<test::RunningApi>(cfg);
    srv_ = &api_->server();
  }
  std::string url(const std::string& path) const { return api_->url(path); }
  test::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return api_->call(method, path, body);
  }
  // Drops the status code; tests that need it use call().
  json callJson(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = call(method, path, body);
    return json::parse(r.body, nullptr, false);
  }
  // `extra` becomes the alias of the session, empty by default.
  std::string connectBody(const std::string& extra = "") const {
    return json{{"host", sshd_->host()},
                {"port", sshd_->port()},
                {"username", sshd_->user()},
                {"password", sshd_->password()},
                {"alias", extra}}
        .dump();
  }

  // Destruction runs from the bottom up: the API server stops while sshd and the folder it works
  // in are still there. srv_ points into api_ and owns nothing.
  test::TempDir dir_;
  test::ScopedChdir chdir_{dir_.path()};
  std::unique_ptr<test::SshServer> sshd_;
  std::unique_ptr<test::RunningApi> api_;
  Server* srv_ = nullptr;
};

TEST_F(SshRoutes, LoginHandsTheTokenOnlyToTheLocalFrontEnd) {
  std::string origin = "http://127.0.0.1:" + std::to_string(kWebPort);
  auto local = test::fetch({.method = "POST", .url = url("/api/v1/auth/login"), .headers = {{"Origin", origin}}});
  EXPECT_EQ(local.status, 200);
  // Compared as JSON, so the order of the keys does not matter here.
  EXPECT_EQ(json::parse(local.body), (json{{"success", true}, {"message", "login ok"}, {"token", kToken}}));
  auto foreign = test::fetch({.method = "POST", .url = url("/api/v1/auth/login"), .headers = {{"Origin", "http://evil.example"}}});
  EXPECT_EQ(foreign.status, 403);
  // The refusal must not carry the token in any part of its body.
  EXPECT_EQ(foreign.body.find(kToken), std::string::npos);
  auto out = test::fetch({.method = "POST", .url = url("/api/v1/auth/logout")});
  EXPECT_EQ(out.body, R"({"success":true,"message":"logout ok"})");
}

TEST_F(SshRoutes, ConnectListExecuteAndDisconnect) {
  // Without sessions the data is null, not an empty list.
  EXPECT_EQ(call("GET", "/api/v1/ssh/sessions").body, R"({"success":true,"data":null})");
  auto refused = call("POST", "/api/v1/ssh/connect", R"({"host":"127.0.0.1","port":22})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["message"], "bad request: field \"username\" is required");
  // Neither a password nor a key is given, so this attempt fails for want of a secret, after the
  // check of required fields has let it through.
  auto noSecret = callJson("POST", "/api/v1/ssh/connect",
                           json{{"host", sshd_->host()}, {"port", sshd_->port()}, {"username", "x"}}.dump());
  EXPECT_EQ(noSecret["message"], "connect failed: 必须提供密码或密钥");

  auto connected = callJson("POST", "/api/v1/ssh/connect", connectBody("box"));
  ASSERT_EQ(connected["success"], true) << connected.dump();
  EXPECT_EQ(connected["message"], "connected");
  EXPECT_EQ(connected["data"], (json{{"sessionId", "ssh_0"}, {"host", sshd_->host()}, {"port", sshd_->port()},
                                     {"username", sshd_->user()}}));
  auto history = srv_->stores().sshHistory.GetHistory();
  // Exactly one entry: the two failed attempts before it were not recorded.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].authType, "password");

  auto sessions = callJson("GET", "/api/v1/ssh/sessions");
  ASSERT_EQ(sessions["data"].size(), 1u);
  EXPECT_EQ(sessions["data"][0]["alias"], "box");
  EXPECT_TRUE(std::regex_match(sessions["data"][0]["connectedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  // The shell's printf turns \377 into the byte 0xFF, which is never valid in UTF-8. The answer
  // carries the replacement character U+FFFD in its place, the bytes EF BF BD.
  auto ran = callJson("POST", "/api/v1/ssh/execute", json{{"sessionId", "ssh_0"}, {"command", "printf 'ok\\377'"}}.dump());
  EXPECT_EQ(ran["data"], "ok\xEF\xBF\xBD");  // invalid bytes never break the answer
  // A command that exits with a status other than 0 is a failure, and the message carries both the
  // status and what it wrote to stderr.
  auto failed = callJson("POST", "/api/v1/ssh/execute", R"({"sessionId":"ssh_0","command":"echo e >&2; exit 2"})");
  EXPECT_EQ(failed["message"], "exec failed: 命令执行失败: Process exited with status 2, stderr: e\n");
  EXPECT_EQ(callJson("POST", "/api/v1/ssh/execute", R"({"sessionId":"ssh_0"})")["message"], "bad request");

  EXPECT_EQ(callJson("DELETE", "/api/v1/ssh/sessions/ssh_0")["message"], "disconnected");
  EXPECT_EQ(callJson("DELETE", "/api/v1/ssh/sessions/ssh_0")["message"], "disconnect failed: 会话不存在");
  // Ids are not reused: ssh_0 is gone, yet the next session is ssh_1. The failed attempts at the
  // start took no number.
  EXPECT_EQ(callJson("POST", "/api/v1/ssh/connect", connectBody())["data"]["sessionId"], "ssh_1");
}

TEST_F(SshRoutes, HealthOutcomes) {
  EXPECT_EQ(call("GET", "/api/v1/ssh/health").status, 400);
  // An unknown session is an outcome, not a bad request: status 200, with the failure told in the
  // body.
  auto unknown = call("GET", "/api/v1/ssh/health?sessionId=ssh_7");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(json::parse(unknown.body), (json{{"success", false},
                                             {"healthy", false},
                                             {"reconnected", false},
                                             {"message", "连接已断开且自动重连失败，请手动重新连接"},
                                             {"error", "会话不存在"},
                                             {"originalError", "会话不存在"}}));
  ASSERT_EQ(callJson("POST", "/api/v1/ssh/connect", connectBody())["success"], true);
  auto healthy = callJson("GET", "/api/v1/ssh/health?sessionId=ssh_0");
  EXPECT_EQ(healthy["message"], "连接正常");
  // Both sessions the server allows are taken: busy, yet healthy.
  auto client = srv_->sshManager()->GetClient("ssh_0");
  // Once the server has let go of the probes' channels.
  auto open = [&] {
    // Starts as a failure because the result has no empty state to wait from; the first successful
    // try replaces it.
    Result<std::shared_ptr<ssh::Channel>> ch = fail("not opened");
    EXPECT_TRUE(test::waitUntil([&] {
      ch = client->Client()->openSession();
      return ch.has_value();
    }));
    return ch;
  };
  // Both channels have to stay in scope through the health request, since they hold the two
  // places.
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  // The probe cannot open a third channel. That must count as busy, not as a lost connection, so
  // no reconnect takes place.
  auto busy = callJson("GET", "/api/v1/ssh/health?sessionId=ssh_0");
  EXPECT_EQ(busy["message"], "连接正常（会话探测繁忙）");
  EXPECT_EQ(busy["healthy"], true);
  EXPECT_EQ(busy["reconnected"], false);
}

TEST_F(SshRoutes, TerminalSocketChecksItsInputAndOrigin) {
  auto missing = test::fetch({.url = url("/ws/ssh")});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"success":false,"message":"sessionId required"})");
  test::WsClient foreign;
  // The origin decides before the session is looked up: ssh_0 does not exist yet, but the answer
  // is 403 and no socket is opened.
  EXPECT_FALSE(foreign.connect(srv_->port(), "/ws/ssh?sessionId=ssh_0", {{"Origin", "http://evil.example"}}));
  EXPECT_EQ(foreign.status(), 403);

  test::WsClient unknown;
  // With an acceptable request the handshake succeeds even for an unknown session; the error comes
  // as a frame, and the socket closes after it.
  ASSERT_TRUE(unknown.connect(srv_->port(), "/ws/ssh?sessionId=ssh_5"));
  auto frame = unknown.read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, "error: 会话不存在");
  EXPECT_FALSE(unknown.read());

  ASSERT_EQ(callJson("POST", "/api/v1/ssh/connect", connectBody())["success"], true);
  test::WsClient shell;
  std::string origin = "http://localhost:" + std::to_string(kWebPort);
  ASSERT_TRUE(shell.connect(srv_->port(), "/ws/ssh?sessionId=ssh_0", {{"Origin", origin}}));
  // The first frame is JSON that names the terminal, ahead of the shell's output.
  auto first = shell.read();
  ASSERT_TRUE(first);
  auto hello = json::parse(first->data);
  EXPECT_EQ(hello["type"], "terminal_session");
  EXPECT_EQ(hello["terminalId"].get<std::string>().size(), 32u);
  EXPECT_EQ(srv_->sshManager()->ListTerminals().size(), 1u);
  ASSERT_TRUE(shell.send("exit\n"));
  // Reads off the remaining output until the server closes the socket, which follows from the
  // shell's exit.
  while (shell.read()) {
  }
  // The terminal may leave the list a moment after the socket has closed, so this waits instead of
  // looking once.
  EXPECT_TRUE(test::waitUntil([&] { return srv_->sshManager()->ListTerminals().empty(); }));
}

}  // namespace
}  // namespace keldaro::server

#include "ssh/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "ssh/errors.h"
#include "ssh/run_command.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/sshd.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::ssh {
namespace {

using test::SshServer;
using test::TcpRelay;
using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ManagerTest : public ::testing::Test {
 protected:
  void startServer(SshServer::Options options = {}) {
    server_ = SshServer::start(std::move(options));
    ASSERT_TRUE(server_);
  }
  std::shared_ptr<SSHManager> manager(bool keepAlive = false, int aliveInterval = 30, int timeout = 5) {
    auto cfg = std::make_shared<config::Config>();
    cfg->ssh.keepAlive = keepAlive;
    cfg->ssh.aliveInterval = aliveInterval;
    cfg->ssh.timeout = timeout;
    return NewManager(cfg, ManagerOptions{.knownHostsFile = dir_.path() / "known_hosts"});
  }
  ConnectRequest byPassword() const {
    return ConnectRequest{.Host = server_->host(), .Port = server_->port(), .Username = server_->user(),
                          .Password = server_->password()};
  }
  ConnectRequest byKeyFile() const {
    return ConnectRequest{.Host = server_->host(), .Port = server_->port(), .Username = server_->user(),
                          .KeyFile = server_->privateKeyPath().string()};
  }
  ConnectRequest through(const TcpRelay& relay, ConnectRequest r) const {
    r.Host = relay.host();
    r.Port = relay.port();
    return r;
  }

  test::LogCapture log_;  // first, so that it outlives every thread that logs
  test::TempDir dir_;
  std::unique_ptr<SshServer> server_;
};

TEST_F(ManagerTest, AuthenticationTable) {
  startServer();
  auto m = manager();
  std::string keyText = slurp(server_->privateKeyPath());
  std::string lockedKey = slurp(server_->privateKeyWithPassphrase());
  struct Case {
    const char* name;
    ConnectRequest request;
    std::string error;  // empty: connects
  };
  ConnectRequest base{.Host = server_->host(), .Port = server_->port(), .Username = server_->user()};
  auto with = [&](auto f) {
    ConnectRequest r = base;
    f(r);
    return r;
  };
  const Case cases[] = {
      {"key file", with([&](auto& r) { r.KeyFile = server_->privateKeyPath().string(); }), ""},
      {"key text wins over a missing file",
       with([&](auto& r) {
         r.KeyContent = keyText;
         r.KeyFile = "/nonexistent/key";
       }),
       ""},
      {"password", with([&](auto& r) { r.Password = server_->password(); }), ""},
      {"protected key with passphrase",
       with([&](auto& r) {
         r.KeyContent = lockedKey;
         r.Passphrase = server_->keyPassphrase();
       }),
       ""},
      {"protected key without passphrase", with([&](auto& r) { r.KeyContent = lockedKey; }),
       "私钥受密码保护，请提供密钥密码 (passphrase)"},
      {"protected key, wrong passphrase",
       with([&](auto& r) {
         r.KeyContent = lockedKey;
         r.Passphrase = "wrong";
       }),
       "解析密钥失败: "},
      {"garbage key", with([&](auto& r) { r.KeyContent = "not a key"; }), "解析密钥失败: "},
      {"unreadable key file", with([&](auto& r) { r.KeyFile = "/nonexistent/key"; }), "读取密钥文件失败: "},
      {"nothing", base, "必须提供密码或密钥"},
      {"wrong password", with([&](auto& r) { r.Password = "wrong"; }), "连接失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = m->Connect(c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << client.error().message();
      EXPECT_EQ((*client)->HomeDir(), server_->homeDir().string());
      EXPECT_TRUE(m->Disconnect((*client)->ID));
    } else {
      ASSERT_FALSE(client);
      EXPECT_TRUE(client.error().message().starts_with(c.error)) << client.error().message();
    }
  }
}

TEST_F(ManagerTest, PuttyKeyAndMissingCredentialsAreRefusedWithoutDialling) {
  startServer();
  auto relay = TcpRelay::start(server_->host(), server_->port());
  ASSERT_TRUE(relay);
  auto m = manager();
  auto r = through(*relay, byPassword());
  r.Password.clear();
  r.KeyContent = "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n";
  auto client = m->Connect(r);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "不支持 PuTTY (PPK) 格式密钥，请使用 PuTTYgen 转换为 OpenSSH 格式");
  r.KeyContent.clear();
  client = m->Connect(r);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "必须提供密码或密钥");
  EXPECT_EQ(relay->acceptedCount(), 0u);
}

TEST_F(ManagerTest, KeyboardInteractiveOnlyServerTakesThePassword) {
  startServer(SshServer::Options{.passwordAuth = false, .keyboardInteractive = true, .extraConfig = {"LogLevel DEBUG1"}});
  auto m = manager();
  auto client = m->Connect(byPassword());
  ASSERT_TRUE(client) << client.error().message();
  auto out = m->ExecuteCommand((*client)->ID, "whoami");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, server_->user() + "\n");
  // Without a key no public key is offered: password first, then keyboard-interactive.
  std::string log = server_->log();
  EXPECT_NE(log.find("method keyboard-interactive"), std::string::npos) << log;
  EXPECT_EQ(log.find("method publickey"), std::string::npos) << log;
}

TEST_F(ManagerTest, ChangedHostKeyIsRefusedAfterARestartOfTheManager) {
  startServer();
  uint16_t port = server_->port();
  {
    auto m = manager();
    auto client = m->Connect(byKeyFile());
    ASSERT_TRUE(client) << client.error().message();
  }
  ASSERT_NE(slurp(dir_.path() / "known_hosts").find(fmt::format("[127.0.0.1]:{}", port)), std::string::npos);
  // Another server, with a key of its own, on the same address and port.
  std::string oldFingerprint = server_->hostKeyFingerprint();
  server_.reset();
  startServer(SshServer::Options{.port = port});
  ASSERT_NE(server_->hostKeyFingerprint(), oldFingerprint);
  auto m = manager();
  auto client = m->Connect(byKeyFile());
  ASSERT_FALSE(client);
  const std::string& text = client.error().message();
  EXPECT_TRUE(text.starts_with("连接失败: ")) << text;
  EXPECT_NE(text.find("changed"), std::string::npos) << text;
  EXPECT_NE(text.find(oldFingerprint), std::string::npos) << text;
  EXPECT_NE(text.find(server_->hostKeyFingerprint()), std::string::npos) << text;
}

TEST_F(ManagerTest, IdentifiersAreNeverReused) {
  startServer();
  auto m = manager();
  auto a = m->Connect(byPassword());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->ID, "ssh_0");
  EXPECT_EQ((*a)->SessionID, "ssh_0");
  ASSERT_TRUE(m->Disconnect("ssh_0"));
  EXPECT_FALSE(m->GetClient("ssh_0"));
  EXPECT_EQ(m->Disconnect("ssh_0").error().message(), "会话不存在");
  auto b = m->Connect(byPassword());
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->ID, "ssh_1");
  EXPECT_EQ(m->GetAllSessions().size(), 1u);
  auto sessions = m->ListSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, "ssh_1");
  EXPECT_EQ(sessions[0].port, server_->port());
  EXPECT_EQ(sessions[0].homeDir, server_->homeDir().string());
  EXPECT_NEAR(sessions[0].connectedAt, std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch()).count(), 5);
  EXPECT_TRUE(m->CloseAll());
  EXPECT_TRUE(m->GetAllSessions().empty());
  EXPECT_TRUE(m->ListSessions().empty());
  EXPECT_TRUE(m->CloseAll());
  // A removed client stays unusable.
  EXPECT_TRUE((*b)->transportGone());
  EXPECT_EQ((*b)->GetSftpClient().error().message(), "SSH 连接不可用");
}

TEST_F(ManagerTest, CommandOutputsAndErrorTexts) {
  startServer();
  auto m = manager();
  auto client = m->Connect(byPassword());
  ASSERT_TRUE(client) << client.error().message();
  const std::string id = (*client)->ID;

  auto a = m->ExecuteCommand(id, "printf a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "a");
  auto quiet = m->ExecuteCommand(id, "echo lost >&2");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "");
  auto failed = m->ExecuteCommand(id, "echo out; echo bad >&2; exit 1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "命令执行失败: Process exited with status 1, stderr: bad\n");
  ASSERT_TRUE(failed.error().cause());
  EXPECT_EQ(failed.error().cause()->message(), "Process exited with status 1");
  auto killed = m->ExecuteCommand(id, "kill -TERM $$");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "命令执行失败: Process exited with status 143 from signal TERM, stderr: ");
  EXPECT_EQ(m->ExecuteCommand("ssh_99", "true").error().message(), "会话不存在");

  std::string partial;
  auto start = std::chrono::steady_clock::now();
  auto slow = m->ExecuteCommandWithTimeout(id, "echo first; echo ' why ' >&2; sleep 30", 1s, &partial);
  ASSERT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(slow.error().message(), "命令执行超时(>1s): why");
  EXPECT_EQ(partial, "first\n");
  auto quick = m->ExecuteCommandWithTimeout(id, "echo fine", 180s);
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, "fine\n");
}

TEST_F(ManagerTest, McpRunnerReportsExitCodes) {
  startServer();
  auto m = manager();
  auto client = m->Connect(byPassword());
  ASSERT_TRUE(client);
  const std::string id = (*client)->ID;
  struct Case {
    const char* command;
    std::string out, err;
    int code;
  } const cases[] = {
      {"echo hi; echo oops >&2", "hi\n", "oops\n", 0},
      {"exit 3", "", "", 3},
      {"printf x; kill -KILL $$", "x", "", 137},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = m->ExecuteCommandMCP(id, c.command);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.code);
  }
  auto unknown = m->ExecuteCommandMCP("nope", "true");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->message(), "session not found");
  EXPECT_EQ(unknown.exitCode, -1);
}

TEST_F(ManagerTest, StdinFedRunnerCarriesLargeInputOffTheCommandLine) {
  startServer();
  auto m = manager();
  auto client = m->Connect(byPassword());
  ASSERT_TRUE(client);
  std::string input(300 * 1024, 'p');
  input += "secret";
  auto r = m->ExecuteWithInput((*client)->ID, "wc -c; tail -c 6 >&2; exit 4", input);
  ASSERT_TRUE(r) << r.error().message();
  // wc consumes everything, so tail sees nothing: both read one standard input.
  EXPECT_EQ(trimSpace(r->out), std::to_string(input.size()));
  EXPECT_EQ(r->exitCode, 4);
  auto cat = m->ExecuteWithInput((*client)->ID, "cat", input);
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->out == input);
}

TEST_F(ManagerTest, DroppedTransportReconnectsWithTheSameIdentifier) {
  startServer();
  auto relay = TcpRelay::start(server_->host(), server_->port());
  ASSERT_TRUE(relay);
  auto m = manager(/*keepAlive=*/true, /*aliveInterval=*/1);
  auto client = m->Connect(through(*relay, byPassword()));
  ASSERT_TRUE(client) << client.error().message();
  auto first = (*client)->Client();
  auto sftp = (*client)->GetSftpClient();
  ASSERT_TRUE(sftp) << sftp.error().message();
  auto connectedAt = (*client)->ConnectedAt();
  std::this_thread::sleep_for(1100ms);  // ConnectedAt has whole-second readers

  relay->severAll();
  ASSERT_TRUE(test::waitUntil([&] { return (*client)->connGen() == 2; }, 10s)) << log_.text();
  EXPECT_EQ((*client)->ID, "ssh_0");
  EXPECT_NE((*client)->Client(), first);
  EXPECT_GT((*client)->ConnectedAt(), connectedAt);
  EXPECT_TRUE(first->ended());
  // The old SFTP client went with the old connection; a new one works.
  EXPECT_FALSE((*sftp)->stat("."));
  auto fresh = (*client)->GetSftpClient();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *sftp);
  EXPECT_TRUE((*fresh)->stat("."));
  auto out = m->ExecuteCommand("ssh_0", "echo back");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "back\n");
  std::string text = log_.text();
  EXPECT_NE(text.find("SSH transport closed for session ssh_0: "), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("尝试自动重连到 {}@127.0.0.1:{} (SessionID: ssh_0)", server_->user(), relay->port())),
            std::string::npos);
  EXPECT_NE(text.find("自动重连成功: "), std::string::npos);
  EXPECT_EQ(text.find(server_->password()), std::string::npos);
}

TEST_F(ManagerTest, UnreachableHostRemovesTheSession) {
  startServer();
  auto relay = TcpRelay::start(server_->host(), server_->port());
  ASSERT_TRUE(relay);
  auto m = manager();
  auto client = m->Connect(through(*relay, byPassword()));
  ASSERT_TRUE(client);
  relay->stopListening();
  relay->severAll();
  ASSERT_TRUE(test::waitUntil([&] { return !m->GetClient("ssh_0"); }, 10s)) << log_.text();
  EXPECT_TRUE((*client)->transportGone());
  EXPECT_NE(log_.text().find("SSH auto-reconnect after transport close failed (ssh_0): 重连失败: "), std::string::npos)
      << log_.text();
}

TEST_F(ManagerTest, CommandOnAGoneTransportWaitsForNoOneAndKeepsTheSessionDuringAReconnect) {
  startServer();
  auto relay = TcpRelay::start(server_->host(), server_->port());
  ASSERT_TRUE(relay);
  auto m = manager();
  auto client = m->Connect(through(*relay, byPassword()));
  ASSERT_TRUE(client);
  // A reconnect hangs in its handshake; meanwhile the old transport ends, so the watcher leaves
  // the session to that reconnect and the command finds the transport gone.
  relay->setBlackHole(true);
  Result<void> pending;
  std::thread reconnect([&] { pending = m->TryReconnect("ssh_0"); });
  ASSERT_TRUE(test::waitUntil([&] { return (*client)->reconnecting(); }));
  auto old = (*client)->Client();
  old->close();
  old->waitEnded();
  ASSERT_TRUE(test::waitUntil([&] { return (*client)->transportGone(); }));
  auto refused = m->ExecuteCommand("ssh_0", "true");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SSH 连接已断开且自动重连失败: 正在重连中，请稍候，请手动重新连接");
  EXPECT_TRUE(m->GetClient("ssh_0"));
  EXPECT_NE(log_.text().find("检测到底层连接断开 (SessionID: ssh_0)，尝试自动重连..."), std::string::npos);
  relay->setBlackHole(false);
  reconnect.join();
  ASSERT_TRUE(pending) << pending.error().message();
  auto out = m->ExecuteCommand("ssh_0", "echo again");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "again\n");
  EXPECT_EQ((*client)->connGen(), 2u);
}

TEST_F(ManagerTest, CommandAfterTheConnectionDiedRunsOnANewOne) {
  startServer();
  auto m = manager();
  auto client = m->Connect(byPassword());
  ASSERT_TRUE(client);
  auto old = (*client)->Client();
  old->close();
  // Either this command re-dials or the watcher did a moment before; the session keeps its
  // identifier and the command runs on generation 2.
  Result<std::string> out = fail("not run");
  ASSERT_TRUE(test::waitUntil([&] {
    out = m->ExecuteCommand("ssh_0", "echo again");
    return out.has_value();
  }, 10s)) << out.error().message();
  EXPECT_EQ(*out, "again\n");
  EXPECT_EQ((*client)->connGen(), 2u);
  EXPECT_EQ(m->ListSessions().size(), 1u);
}

TEST_F(ManagerTest, RefusedChannelIsChannelOnlyAndNeverReconnects) {
  startServer(SshServer::Options{.extraConfig = {"MaxSessions 1"}});
  auto m = manager();
  auto client = m->Connect(byPassword());
  ASSERT_TRUE(client);
  // The one session the server allows, once it has let go of the home probe's.
  Result<std::shared_ptr<Channel>> holder = fail("not opened");
  ASSERT_TRUE(test::waitUntil([&] {
    holder = (*client)->Client()->openSession();
    return holder.has_value();
  }));
  auto health = m->CheckHealth("ssh_0");
  ASSERT_FALSE(health);
  EXPECT_TRUE(IsChannelOnlyError(health.error()));
  EXPECT_TRUE(health.error().message().starts_with("SSH 会话不可用（底层连接仍在）: ")) << health.error().message();
  auto refused = m->ExecuteCommand("ssh_0", "true");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("创建 SSH 会话失败: ")) << refused.error().message();
  auto mcp = m->ExecuteCommandMCP("ssh_0", "true");
  ASSERT_TRUE(mcp.error);
  EXPECT_EQ(mcp.exitCode, -1);
  EXPECT_EQ((*client)->connGen(), 1u);
  EXPECT_FALSE((*client)->transportGone());
  EXPECT_EQ(log_.text().find("尝试自动重连"), std::string::npos);
  (*holder)->close();
  EXPECT_TRUE(test::waitUntil([&] { return m->CheckHealth("ssh_0").has_value(); }));
}

TEST_F(ManagerTest, HomeDirIsDotWhenTheProbeChannelIsRefused) {
  startServer(SshServer::Options{.extraConfig = {"MaxSessions 0"}});
  auto m = manager();
  auto client = m->Connect(byPassword());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->HomeDir(), ".");
}

TEST_F(ManagerTest, KeepaliveRequestsReachTheServer) {
  startServer(SshServer::Options{.extraConfig = {"LogLevel DEBUG1"}});
  auto m = manager(/*keepAlive=*/true, /*aliveInterval=*/1);
  auto client = m->Connect(byPassword());
  ASSERT_TRUE(client);
  auto requests = [&] {
    std::string log = server_->log();
    size_t n = 0;
    for (size_t p = 0; (p = log.find("rtype keepalive@openssh.com want_reply 1", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  EXPECT_TRUE(test::waitUntil([&] { return requests() >= 2; }, 8s)) << server_->log();
  EXPECT_EQ(log_.text().find("SSH keepalive failed"), std::string::npos);
}

TEST_F(ManagerTest, DisconnectDuringAReconnectAbandonsIt) {
  startServer();
  auto relay = TcpRelay::start(server_->host(), server_->port());
  ASSERT_TRUE(relay);
  auto m = manager();
  auto client = m->Connect(through(*relay, byPassword()));
  ASSERT_TRUE(client);
  relay->setBlackHole(true);  // the re-dial's handshake hangs until we let it through
  Result<void> second;
  Result<void> first;
  std::thread reconnect([&] { first = m->TryReconnect("ssh_0"); });
  ASSERT_TRUE(test::waitUntil([&] { return relay->acceptedCount() == 2; }));
  second = m->TryReconnect("ssh_0");
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsReconnectInProgress(second.error()));
  EXPECT_EQ(second.error().message(), "正在重连中，请稍候");
  EXPECT_TRUE(IsReconnectInProgress(m->CheckHealth("ssh_0").error()));
  ASSERT_TRUE(m->Disconnect("ssh_0"));
  relay->setBlackHole(false);
  reconnect.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "会话已关闭，放弃重连");
  EXPECT_FALSE(m->GetClient("ssh_0"));
  EXPECT_TRUE(test::waitUntil([&] { return relay->activeCount() == 0; })) << relay->activeCount();
}

TEST_F(ManagerTest, SilentPeerCannotHangAReconnect) {
  startServer();
  auto relay = TcpRelay::start(server_->host(), server_->port());
  ASSERT_TRUE(relay);
  auto m = manager(false, 30, /*timeout=*/1);
  auto client = m->Connect(through(*relay, byPassword()));
  ASSERT_TRUE(client);
  relay->setBlackHole(true);
  auto start = std::chrono::steady_clock::now();
  auto r = m->TryReconnect("ssh_0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("重连失败: ")) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // The connection still counted as alive, so the session stays.
  EXPECT_TRUE(m->GetClient("ssh_0"));
  EXPECT_FALSE((*client)->reconnecting());
}

}  // namespace
}  // namespace keldaro::ssh

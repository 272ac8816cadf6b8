/*
 * Runs the session manager against an SSH server started for the test, directly or through a relay
 * that can cut, stall or refuse connections. Each test calls the fixture's start before it uses
 * the server or the manager, then checks results, error texts, the server's log, the relay's
 * counters or the captured client log. The reconnect tests follow a generation number that begins
 * at 1 and rises by one with a successful re-dial, while the session identifier stays the same.
 * The watcher works on its own thread, so state that it changes is polled with waitUntil instead
 * of being read once.
 */
#include "ssh/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "ssh/errors.h"
#include "ssh/run_command.h"
#include "support/connected_manager.h"
#include "support/log_capture.h"
#include "support/sshd.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/ascii_space.h"

namespace keldaro::ssh {
namespace {

using test::ConnectedManager;
using test::SshServer;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, with no error reported here. Binary mode
// keeps the bytes as they are on disk.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Rounds down, so 12.1 s and 12.9 s both give 12. One time counts as later than another only when
// a second boundary lies between them.
std::chrono::seconds wholeSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
}

// Before start succeeds env_ is null, so neither server() nor env_ may be used. A test may reset
// env_ and call start again to get a new server and manager while log_ goes on collecting.
class ManagerTest : public ::testing::Test {
 protected:
  // sshd and a manager with (unless options.connect is false) session ssh_0 connected to it.
  // False when any of it failed; the test has failed with the reason.
  [[nodiscard]] bool start(ConnectedManager::Options options = {}) {
    env_ = ConnectedManager::start(std::move(options));
    return env_ != nullptr;
  }
  SshServer& server() { return env_->server(); }

  test::LogCapture log_;  // first, so that it outlives every thread that logs
  std::unique_ptr<ConnectedManager> env_;
};

// Each row differs from the base request only in its credentials. A row with an empty error must
// log in and learn the home directory; the others must fail with the given text.
TEST_F(ManagerTest, AuthenticationTable) {
  ASSERT_TRUE(start({.connect = false}));
  auto m = env_->sharedManager();
  std::string keyText = slurp(server().privateKeyPath());
  std::string lockedKey = slurp(server().privateKeyWithPassphrase());
  struct Case {
    const char* name;
    ConnectRequest request;
    std::string error;  // empty: connects
  };
  ConnectRequest base{.Host = server().host(), .Port = server().port(), .Username = server().user()};
  // Passes f a copy of base, so a credential set for one row cannot carry over into another.
  auto with = [&](auto f) {
    ConnectRequest r = base;
    f(r);
    return r;
  };
  const Case cases[] = {
      {"key file", with([&](auto& r) { r.KeyFile = server().privateKeyPath().string(); }), ""},
      {"key text wins over a missing file",
       with([&](auto& r) {
         // The path does not exist, so this row connects only if the inline text is used and the
         // file is left alone.
         r.KeyContent = keyText;
         r.KeyFile = "/nonexistent/key";
       }),
       ""},
      {"password", with([&](auto& r) { r.Password = server().password(); }), ""},
      {"protected key with passphrase",
       with([&](auto& r) {
         r.KeyContent = lockedKey;
         r.Passphrase = server().keyPassphrase();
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
      // A fatal check ends the whole test, not just this row; the trace above names the row that
      // stopped it.
      ASSERT_TRUE(client) << client.error().message();
      EXPECT_EQ((*client)->HomeDir(), server().homeDir().string());
      EXPECT_TRUE(m->Disconnect((*client)->ID));
    } else {
      ASSERT_FALSE(client);
      // Compared as a prefix, because the texts that end in a colon are followed by details the
      // table leaves open.
      EXPECT_TRUE(client.error().message().starts_with(c.error)) << client.error().message();
    }
  }
}

// The request points at the relay, which counts the connections it accepts. A count of zero at the
// end shows that both refusals came before any dial.
TEST_F(ManagerTest, PuttyKeyAndMissingCredentialsAreRefusedWithoutDialling) {
  ASSERT_TRUE(start({.throughRelay = true, .connect = false}));
  auto m = env_->sharedManager();
  auto r = env_->request();
  // With the password gone the key is the only credential, and clearing the key later leaves none
  // at all.
  r.Password.clear();
  r.KeyContent = "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n";
  auto client = m->Connect(r);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "不支持 PuTTY (PPK) 格式密钥，请使用 PuTTYgen 转换为 OpenSSH 格式");
  r.KeyContent.clear();
  client = m->Connect(r);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "必须提供密码或密钥");
  EXPECT_EQ(env_->relay()->acceptedCount(), 0u);
}

TEST_F(ManagerTest, KeyboardInteractiveOnlyServerTakesThePassword) {
  // The fixture connects by password alone.
  ASSERT_TRUE(
      start({.server = {.passwordAuth = false, .keyboardInteractive = true, .extraConfig = {"LogLevel DEBUG1"}}}));
  auto out = env_->manager().ExecuteCommand(env_->session(), "whoami");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, server().user() + "\n");
  // Without a key no public key is offered: password first, then keyboard-interactive.
  std::string log = server().log();
  // sshd names the method of each authentication request only at debug level, which is why the
  // server above is started with DEBUG1.
  EXPECT_NE(log.find("method keyboard-interactive"), std::string::npos) << log;
  EXPECT_EQ(log.find("method publickey"), std::string::npos) << log;
}

// Two environments share one known-hosts file and one port: the first records the host key, the
// second presents a different key under the same address.
TEST_F(ManagerTest, ChangedHostKeyIsRefusedAfterARestartOfTheManager) {
  test::TempDir dir;
  const auto knownHosts = dir.path() / "known_hosts";
  ASSERT_TRUE(start({.auth = ConnectedManager::Auth::KeyFile, .knownHostsFile = knownHosts}));
  // Read now, because the server object goes away with env_ below.
  uint16_t port = server().port();
  ASSERT_NE(slurp(knownHosts).find(fmt::format("[127.0.0.1]:{}", port)), std::string::npos);
  // Another server, with a key of its own, on the same address and port; a new manager that
  // trusts what the first one learnt.
  std::string oldFingerprint = server().hostKeyFingerprint();
  // Releases the old environment first. start builds the new one before the assignment drops the
  // old, so without this the new server would ask for a port still in use.
  env_.reset();
  // Connecting is left out of the start so that the refusal comes from the explicit Connect below,
  // where its error can be read.
  ASSERT_TRUE(start({.server = {.port = port},
                     .auth = ConnectedManager::Auth::KeyFile,
                     .connect = false,
                     .knownHostsFile = knownHosts}));
  // The refusal proves something only if the two servers really have different keys.
  ASSERT_NE(server().hostKeyFingerprint(), oldFingerprint);
  auto client = env_->manager().Connect(env_->request());
  ASSERT_FALSE(client);
  const std::string& text = client.error().message();
  EXPECT_TRUE(text.starts_with("连接失败: ")) << text;
  EXPECT_NE(text.find("changed"), std::string::npos) << text;
  // Both fingerprints must be in the message, so that the user can compare the recorded key with
  // the one now offered.
  EXPECT_NE(text.find(oldFingerprint), std::string::npos) << text;
  EXPECT_NE(text.find(server().hostKeyFingerprint()), std::string::npos) << text;
}

// ssh_0 is removed before the next connection is made, yet that one becomes ssh_1: the number is
// neither the count of live sessions nor the first free slot.
TEST_F(ManagerTest, IdentifiersAreNeverReused) {
  ASSERT_TRUE(start());
  auto m = env_->sharedManager();
  EXPECT_EQ(env_->session(), "ssh_0");
  EXPECT_EQ(env_->client()->SessionID, "ssh_0");
  ASSERT_TRUE(m->Disconnect("ssh_0"));
  EXPECT_FALSE(m->GetClient("ssh_0"));
  EXPECT_EQ(m->Disconnect("ssh_0").error().message(), "会话不存在");
  auto b = env_->connectAnother();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->ID, "ssh_1");
  EXPECT_EQ(m->GetAllSessions().size(), 1u);
  auto sessions = m->ListSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, "ssh_1");
  EXPECT_EQ(sessions[0].port, server().port());
  EXPECT_EQ(sessions[0].homeDir, server().homeDir().string());
  // connectedAt is in whole seconds since the epoch; 5 seconds either way allow for a slow
  // machine.
  EXPECT_NEAR(sessions[0].connectedAt, std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch()).count(), 5);
  EXPECT_TRUE(m->CloseAll());
  EXPECT_TRUE(m->GetAllSessions().empty());
  EXPECT_TRUE(m->ListSessions().empty());
  // Closing with no session left still succeeds, so CloseAll can be called twice.
  EXPECT_TRUE(m->CloseAll());
  // A removed client stays unusable.
  EXPECT_TRUE((*b)->transportGone());
  EXPECT_EQ((*b)->GetSftpClient().error().message(), "SSH 连接不可用");
}

TEST_F(ManagerTest, CommandOutputsAndErrorTexts) {
  ASSERT_TRUE(start());
  auto m = env_->sharedManager();
  const std::string id = env_->session();

  auto a = m->ExecuteCommand(id, "printf a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "a");
  // Standard error of a command that succeeds is not in the result, which is empty here.
  auto quiet = m->ExecuteCommand(id, "echo lost >&2");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "");
  auto failed = m->ExecuteCommand(id, "echo out; echo bad >&2; exit 1");
  ASSERT_FALSE(failed);
  // The message carries standard error unchanged, newline included, while the cause below holds
  // the exit text alone.
  EXPECT_EQ(failed.error().message(), "命令执行失败: Process exited with status 1, stderr: bad\n");
  ASSERT_TRUE(failed.error().cause());
  EXPECT_EQ(failed.error().cause()->message(), "Process exited with status 1");
  // The shell signals itself, and TERM is 15, so the code is 128 + 15 = 143. Nothing was written
  // to standard error, so the message ends right after its label.
  auto killed = m->ExecuteCommand(id, "kill -TERM $$");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "命令执行失败: Process exited with status 143 from signal TERM, stderr: ");
  EXPECT_EQ(m->ExecuteCommand("ssh_99", "true").error().message(), "会话不存在");

  std::string partial;
  auto start = std::chrono::steady_clock::now();
  // The sleep outlasts the 1 s limit. Standard output produced before that goes to partial;
  // standard error goes, trimmed, to the end of the message, so ' why ' becomes why.
  auto slow = m->ExecuteCommandWithTimeout(id, "echo first; echo ' why ' >&2; sleep 30", 1s, &partial);
  ASSERT_FALSE(slow);
  // Well below the 30 s sleep, so passing shows that the call did not wait for the command to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(slow.error().message(), "命令执行超时(>1s): why");
  EXPECT_EQ(partial, "first\n");
  auto quick = m->ExecuteCommandWithTimeout(id, "echo fine", 180s);
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, "fine\n");
}

// Unlike ExecuteCommand, this runner does not treat a non-zero exit as an error: the code is
// returned beside both outputs. The error field is set when the command could not be run, and the
// code is then -1.
TEST_F(ManagerTest, McpRunnerReportsExitCodes) {
  ASSERT_TRUE(start());
  auto m = env_->sharedManager();
  const std::string id = env_->session();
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
  // An unknown session has its own English text here, where ExecuteCommand gives a Chinese one.
  auto unknown = m->ExecuteCommandMCP("nope", "true");
  ASSERT_TRUE(unknown.error);
  EXPECT_EQ(unknown.error->message(), "session not found");
  EXPECT_EQ(unknown.exitCode, -1);
}

TEST_F(ManagerTest, StdinFedRunnerCarriesLargeInputOffTheCommandLine) {
  ASSERT_TRUE(start());
  auto m = env_->sharedManager();
  // 300 * 1024 + 6 = 307206 bytes, more than the 128 KiB Linux commonly allows for a single
  // argument, so the input could not travel inside the command.
  std::string input(300 * 1024, 'p');
  input += "secret";
  auto r = m->ExecuteWithInput(env_->session(), "wc -c; tail -c 6 >&2; exit 4", input);
  ASSERT_TRUE(r) << r.error().message();
  // wc consumes everything, so tail sees nothing: both read one standard input.
  EXPECT_EQ(utils::trimAsciiSpace(r->out), std::to_string(input.size()));
  // A non-zero exit is again a value in the result, not a failure of the call.
  EXPECT_EQ(r->exitCode, 4);
  auto cat = m->ExecuteWithInput(env_->session(), "cat", input);
  ASSERT_TRUE(cat);
  // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of about 300 KiB.
  EXPECT_TRUE(cat->out == input);
}

// Takes the client, transport, SFTP client and connect time of generation 1, cuts the path, and
// checks which of them the automatic reconnect replaces. The identifier and the client object
// stay; the other three must change.
TEST_F(ManagerTest, DroppedTransportReconnectsWithTheSameIdentifier) {
  ASSERT_TRUE(start({.throughRelay = true, .keepAlive = true, .aliveInterval = 1}));
  auto m = env_->sharedManager();
  auto client = env_->client();
  auto first = client->Client();
  auto sftp = client->GetSftpClient();
  ASSERT_TRUE(sftp) << sftp.error().message();
  auto connectedAt = client->ConnectedAt();
  // ConnectedAt has whole-second readers (ListSessions): the reconnect must land in a later second.
  ASSERT_TRUE(test::waitUntil(
      [&] { return wholeSeconds(std::chrono::system_clock::now()) > wholeSeconds(connectedAt); }, 2s));

  // Cuts the connection without stopping the relay's listener, so the re-dial can get through.
  env_->relay()->severAll();
  ASSERT_TRUE(test::waitUntil([&] { return client->connGen() == 2; }, 10s)) << log_.text();
  EXPECT_EQ(client->ID, "ssh_0");
  EXPECT_NE(client->Client(), first);
  EXPECT_GT(client->ConnectedAt(), connectedAt);
  EXPECT_GT(wholeSeconds(client->ConnectedAt()), wholeSeconds(connectedAt));
  EXPECT_TRUE(first->ended());
  // The old SFTP client went with the old connection; a new one works.
  EXPECT_FALSE((*sftp)->stat("."));
  auto fresh = client->GetSftpClient();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *sftp);
  EXPECT_TRUE((*fresh)->stat("."));
  auto out = m->ExecuteCommand("ssh_0", "echo back");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "back\n");
  std::string text = log_.text();
  EXPECT_NE(text.find("SSH transport closed for session ssh_0: "), std::string::npos) << text;
  // The logged port is the relay's, since that is the address the session dials.
  EXPECT_NE(text.find(fmt::format("尝试自动重连到 {}@127.0.0.1:{} (SessionID: ssh_0)", server().user(),
                                  env_->relay()->port())),
            std::string::npos);
  EXPECT_NE(text.find("自动重连成功: "), std::string::npos);
  // The password is kept for re-dialling but must not reach the log.
  EXPECT_EQ(text.find(server().password()), std::string::npos);
}

TEST_F(ManagerTest, UnreachableHostRemovesTheSession) {
  ASSERT_TRUE(start({.throughRelay = true}));
  auto m = env_->sharedManager();
  auto client = env_->client();
  // The listener stops before the cut; in the other order the watcher's re-dial could still be
  // accepted and the session would survive.
  env_->relay()->stopListening();
  env_->relay()->severAll();
  ASSERT_TRUE(test::waitUntil([&] { return !m->GetClient("ssh_0"); }, 10s)) << log_.text();
  // The client held here outlives the session's removal and must report its transport as gone.
  EXPECT_TRUE(client->transportGone());
  // The watcher logs the failure once the failed reconnect has removed the session.
  EXPECT_TRUE(test::waitUntil([&] {
    return log_.text().find("SSH auto-reconnect after transport close failed (ssh_0): 重连失败: ") != std::string::npos;
  })) << log_.text();
}

TEST_F(ManagerTest, CommandOnAGoneTransportWaitsForNoOneAndKeepsTheSessionDuringAReconnect) {
  ASSERT_TRUE(start({.throughRelay = true}));
  auto m = env_->sharedManager();
  auto client = env_->client();
  auto* relay = env_->relay();
  // A reconnect hangs in its handshake; meanwhile the old transport ends, so the watcher leaves
  // the session to that reconnect and the command finds the transport gone.
  relay->setBlackHole(true);
  Result<void> pending;
  // Names no generation, so it dials even though the old connection is still alive. The result
  // goes to pending, which is read only after the join.
  std::thread reconnect([&] { pending = m->TryReconnect("ssh_0"); });
  ASSERT_TRUE(test::waitUntil([&] { return client->reconnecting(); }));
  auto old = client->Client();
  old->close();
  // Waits for the transport to finish ending, because close may return before that. The command
  // below must meet a dead connection, not one that is still closing.
  old->waitEnded();
  ASSERT_TRUE(test::waitUntil([&] { return client->transportGone(); }));
  auto refused = m->ExecuteCommand("ssh_0", "true");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "SSH 连接已断开且自动重连失败: 正在重连中，请稍候，请手动重新连接");
  // Being turned away by a running reconnect is not a failed reconnect, so the session must stay
  // for the dial that is still pending.
  EXPECT_TRUE(m->GetClient("ssh_0"));
  EXPECT_NE(log_.text().find("检测到底层连接断开 (SessionID: ssh_0)，尝试自动重连..."), std::string::npos);
  relay->setBlackHole(false);
  reconnect.join();
  ASSERT_TRUE(pending) << pending.error().message();
  auto out = m->ExecuteCommand("ssh_0", "echo again");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "again\n");
  // Only the hung reconnect made a new connection; the refused command added none, so the number
  // goes from 1 to 2 and no further.
  EXPECT_EQ(client->connGen(), 2u);
}

TEST_F(ManagerTest, CommandAfterTheConnectionDiedRunsOnANewOne) {
  ASSERT_TRUE(start());
  auto m = env_->sharedManager();
  auto client = env_->client();
  auto old = client->Client();
  old->close();
  // Either this command re-dials or the watcher did a moment before; the session keeps its
  // identifier and the command runs on generation 2.
  Result<std::string> out = fail("not run");
  // Polled because a command that arrives while the watcher is dialling is turned away instead of
  // waiting.
  ASSERT_TRUE(test::waitUntil([&] {
    out = m->ExecuteCommand("ssh_0", "echo again");
    return out.has_value();
  }, 10s)) << out.error().message();
  EXPECT_EQ(*out, "again\n");
  EXPECT_EQ(client->connGen(), 2u);
  EXPECT_EQ(m->ListSessions().size(), 1u);
}

TEST_F(ManagerTest, CommandsThatAllSawTheConnectionDieShareOneRedial) {
  ASSERT_TRUE(start({.throughRelay = true}));
  auto m = env_->sharedManager();
  auto client = env_->client();
  auto* relay = env_->relay();
  // Counts successful password logins in the server's log, an independent check on the relay's
  // count of connections.
  auto logins = [&] {
    std::string log = server().log();
    size_t n = 0;
    for (size_t p = 0; (p = log.find("Accepted password for", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  ASSERT_EQ(logins(), 1u) << server().log();
  // Every command and the watcher see generation 1 die; each asks for a reconnect, and those
  // that come after the new connection is in place must use it instead of dialling again.
  relay->severAll();
  constexpr int kThreads = 8;
  // Each thread writes only its own element and the vector never grows, so no lock is needed.
  std::vector<Result<std::string>> results(kThreads, fail("not run"));
  {
    // Leaving this scope joins the threads, so every result is final before the checks below read
    // it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto until = std::chrono::steady_clock::now() + 15s;
        do {
          results[i] = m->ExecuteCommand("ssh_0", "echo again");
          // While the one re-dial runs the others are turned away; nothing else may fail.
        } while (!results[i] && results[i].error().message().find("正在重连中") != std::string::npos &&
                 std::chrono::steady_clock::now() < until);
      });
    }
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "again\n");
  }
  // Lets any reconnect still under way finish first; otherwise a second dial could slip past the
  // counts below.
  ASSERT_TRUE(client->waitReconnectEnded(15s));
  EXPECT_EQ(client->connGen(), 2u);
  // Two connections in all: the original one and a single re-dial shared by eight commands and the
  // watcher.
  EXPECT_EQ(relay->acceptedCount(), 2u);
  EXPECT_EQ(logins(), 2u) << server().log();
  EXPECT_EQ(m->ListSessions().size(), 1u);
}

// The second argument names the generation the caller saw fail. With 1 while generation 1 is
// current, the call dials and makes generation 2; with 1 again, the number is out of date, so it
// succeeds at once on the connection already there.
TEST_F(ManagerTest, ReconnectNamingAReplacedGenerationTakesTheNewConnection) {
  ASSERT_TRUE(start({.throughRelay = true}));
  auto m = env_->sharedManager();
  auto client = env_->client();
  auto* relay = env_->relay();
  // Two callers saw generation 1 fail: the first re-dials, the second is handed the result.
  ASSERT_TRUE(m->TryReconnect("ssh_0", 1));
  ASSERT_EQ(client->connGen(), 2u);
  auto second = client->Client();
  ASSERT_TRUE(m->TryReconnect("ssh_0", 1));
  EXPECT_EQ(client->connGen(), 2u);
  // The same transport object, still open: the late caller neither replaced nor closed it.
  EXPECT_EQ(client->Client(), second);
  EXPECT_FALSE(second->ended());
  EXPECT_EQ(relay->acceptedCount(), 2u);
  // The watcher got there first: a command's late request about generation 2 dials nothing.
  relay->severAll();
  ASSERT_TRUE(test::waitUntil([&] { return client->connGen() == 3 && !client->transportGone(); }, 10s))
      << log_.text();
  ASSERT_TRUE(m->TryReconnect("ssh_0", 2));
  EXPECT_EQ(client->connGen(), 3u);
  EXPECT_EQ(relay->acceptedCount(), 3u);
  auto out = m->ExecuteCommand("ssh_0", "echo still");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "still\n");
  // A reconnect asked for by hand names no generation and always dials.
  ASSERT_TRUE(m->TryReconnect("ssh_0"));
  EXPECT_EQ(client->connGen(), 4u);
  EXPECT_EQ(relay->acceptedCount(), 4u);
  ASSERT_TRUE(m->Disconnect("ssh_0"));
  // Names the generation that was current, yet a removed session is reported as not found and is
  // not dialled again.
  auto gone = m->TryReconnect("ssh_0", 4);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::NotFound));
}

TEST_F(ManagerTest, RefusedChannelIsChannelOnlyAndNeverReconnects) {
  // MaxSessions 1 lets the server grant one session channel per connection, so while the test
  // holds it any further open is refused on a healthy transport.
  ASSERT_TRUE(start({.server = {.extraConfig = {"MaxSessions 1"}}}));
  auto m = env_->sharedManager();
  auto client = env_->client();
  // The one session the server allows, once it has let go of the home probe's.
  Result<std::shared_ptr<Channel>> holder = fail("not opened");
  ASSERT_TRUE(test::waitUntil([&] {
    holder = client->Client()->openSession();
    return holder.has_value();
  }));
  auto health = m->CheckHealth("ssh_0");
  ASSERT_FALSE(health);
  // A different kind from ConnectionGone: callers can tell a refused channel from a lost
  // connection.
  EXPECT_TRUE(health.error().is(ErrorKind::ChannelRefused));
  EXPECT_TRUE(health.error().message().starts_with("SSH 会话不可用（底层连接仍在）: ")) << health.error().message();
  auto refused = m->ExecuteCommand("ssh_0", "true");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("创建 SSH 会话失败: ")) << refused.error().message();
  auto mcp = m->ExecuteCommandMCP("ssh_0", "true");
  ASSERT_TRUE(mcp.error);
  EXPECT_EQ(mcp.exitCode, -1);
  // Still generation 1 and, below, no reconnect in the log: dialling again would drop a working
  // connection along with the channel open on it.
  EXPECT_EQ(client->connGen(), 1u);
  EXPECT_FALSE(client->transportGone());
  EXPECT_EQ(log_.text().find("尝试自动重连"), std::string::npos);
  (*holder)->close();
  // Polled because the server may free the slot a little after the channel is closed.
  EXPECT_TRUE(test::waitUntil([&] { return m->CheckHealth("ssh_0").has_value(); }));
}

TEST_F(ManagerTest, HomeDirIsDotWhenTheProbeChannelIsRefused) {
  // MaxSessions 0 refuses every session channel but still allows the login, so the connect
  // succeeds and only the home directory lookup fails.
  ASSERT_TRUE(start({.server = {.extraConfig = {"MaxSessions 0"}}}));
  EXPECT_EQ(env_->client()->HomeDir(), ".");
}

TEST_F(ManagerTest, KeepaliveRequestsReachTheServer) {
  // At DEBUG1 sshd logs the channel and global requests it receives, and those lines are what the
  // test counts.
  ASSERT_TRUE(start({.server = {.extraConfig = {"LogLevel DEBUG1"}}, .keepAlive = true, .aliveInterval = 1}));
  auto requests = [&] {
    std::string log = server().log();
    size_t n = 0;
    for (size_t p = 0; (p = log.find("rtype keepalive@openssh.com want_reply 1", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  // At one request a second, two should arrive after about 2 s; 8 s leaves room for a slow
  // machine.
  EXPECT_TRUE(test::waitUntil([&] { return requests() >= 2; }, 8s)) << server().log();
  EXPECT_EQ(log_.text().find("SSH keepalive failed"), std::string::npos);
}

TEST_F(ManagerTest, DisconnectDuringAReconnectAbandonsIt) {
  ASSERT_TRUE(start({.throughRelay = true}));
  auto m = env_->sharedManager();
  auto* relay = env_->relay();
  relay->setBlackHole(true);  // the re-dial's handshake hangs until we let it through
  Result<void> second;
  Result<void> first;
  std::thread reconnect([&] { first = m->TryReconnect("ssh_0"); });
  // The second accepted connection is the re-dial, after the one start made. Waiting for it
  // ensures that the thread owns the reconnect before the next call competes with it.
  ASSERT_TRUE(test::waitUntil([&] { return relay->acceptedCount() == 2; }));
  second = m->TryReconnect("ssh_0");
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsReconnectInProgress(second.error()));
  EXPECT_EQ(second.error().message(), "正在重连中，请稍候");
  // A caller that saw the connection fail meanwhile is turned away too: one dial at a time.
  EXPECT_TRUE(IsReconnectInProgress(m->TryReconnect("ssh_0", 1).error()));
  EXPECT_TRUE(IsReconnectInProgress(m->CheckHealth("ssh_0").error()));
  // Succeeds while the dial is still stuck in its handshake; the reconnect finds out only when it
  // gets through.
  ASSERT_TRUE(m->Disconnect("ssh_0"));
  relay->setBlackHole(false);
  reconnect.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "会话已关闭，放弃重连");
  EXPECT_FALSE(m->GetClient("ssh_0"));
  // The abandoned dial's new connection must be closed as well as the original, or the relay would
  // still have one active.
  EXPECT_TRUE(test::waitUntil([&] { return relay->activeCount() == 0; })) << relay->activeCount();
}

// The dial's own time-out of 1 s has to end the handshake, since the relay is never released here.
// That is why the call can run on the test's thread.
TEST_F(ManagerTest, SilentPeerCannotHangAReconnect) {
  ASSERT_TRUE(start({.throughRelay = true, .timeout = 1}));
  auto m = env_->sharedManager();
  auto client = env_->client();
  env_->relay()->setBlackHole(true);
  auto start = std::chrono::steady_clock::now();
  auto r = m->TryReconnect("ssh_0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("重连失败: ")) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // The connection still counted as alive, so the session stays.
  EXPECT_TRUE(m->GetClient("ssh_0"));
  // The in-progress mark is cleared on failure too; left set, it would turn away later reconnects.
  EXPECT_FALSE(client->reconnecting());
}

}  // namespace
}  // namespace keldaro::ssh

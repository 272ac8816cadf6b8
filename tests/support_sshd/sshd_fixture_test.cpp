#include "support/sshd.h"

#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/wait.h"

namespace keldaro::test {
namespace {

using namespace std::chrono_literals;

struct SshResult {
  int status = -1;
  std::string out, err;
};

// OpenSSH's client options for `server`: no user config, the server's known_hosts entry checked
// strictly, so a wrong line or a changed host key fails the login.
std::vector<std::string> sshArgs(const SshServer& server) {
  return {"ssh", "-F", "/dev/null", "-p", std::to_string(server.port()), "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + server.knownHostsPath().string(), "-o", "ConnectTimeout=5",
          "-o", "LogLevel=DEBUG1"};
}

std::vector<std::string> keyLogin(const SshServer& server, const std::string& command) {
  auto argv = sshArgs(server);
  argv.insert(argv.end(), {"-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-i", server.privateKeyPath().string(),
                           server.user() + "@" + server.host(), command});
  return argv;
}

// "type base64" of a public key line, without its comment.
std::string keyMaterial(const std::string& line) {
  std::istringstream fields(line);
  std::string type, data;
  fields >> type >> data;
  return type + " " + data;
}

SshResult runToEnd(std::vector<std::string> argv) {
  ChildProcess::Options options;
  options.argv = std::move(argv);
  ChildProcess child(std::move(options));
  SshResult r;
  r.status = child.wait(30s).value_or(-1);
  r.out = child.out();
  r.err = child.err();
  return r;
}

TEST(SshServerTest, KeyLoginRunsCommandsAsTheAccountAndShowsTheAdvertisedHostKey) {
  auto server = SshServer::start();
  ASSERT_TRUE(server);
  auto r = runToEnd(keyLogin(*server, "echo hello; id -un; pwd"));
  ASSERT_EQ(r.status, 0) << r.err << "\nsshd log:\n" << server->log();
  EXPECT_EQ(r.out, "hello\n" + server->user() + "\n" + server->homeDir().string() + "\n");
  // The client prints the key it verified; it must be the one the fixture reports.
  EXPECT_NE(r.err.find("Server host key: ssh-ed25519 " + server->hostKeyFingerprint()), std::string::npos) << r.err;
}

TEST(SshServerTest, PassphraseUnlocksTheEncryptedCopyOfTheKey) {
  auto server = SshServer::start();
  ASSERT_TRUE(server);
  // The copy must really be encrypted (an empty passphrase fails) and hold the authorised key.
  struct Case {
    std::string passphrase;
    bool opens;
  };
  for (const auto& c : {Case{server->keyPassphrase(), true}, Case{"", false}, Case{"wrong", false}}) {
    SCOPED_TRACE("passphrase '" + c.passphrase + "'");
    auto r = runToEnd({"ssh-keygen", "-y", "-P", c.passphrase, "-f", server->privateKeyWithPassphrase().string()});
    EXPECT_EQ(r.status == 0, c.opens) << r.err;
    if (c.opens) {
      EXPECT_EQ(keyMaterial(r.out), keyMaterial(server->publicKey()));
    }
  }
}

struct PasswordCase {
  std::string name;
  bool passwordAuth;
  bool keyboardInteractive;
  std::string method;  // the client's only allowed method
  bool loginWorks;
};

class SshServerPasswordTest : public testing::TestWithParam<PasswordCase> {};

TEST_P(SshServerPasswordTest, PasswordLoginFollowsTheOptions) {
  const auto& c = GetParam();
  auto server = SshServer::start({.passwordAuth = c.passwordAuth, .keyboardInteractive = c.keyboardInteractive});
  ASSERT_TRUE(server);
  // sshpass answers the password prompt of both methods on a terminal of its own.
  std::vector<std::string> argv{"sshpass", "-p", server->password()};
  auto ssh = sshArgs(*server);
  argv.insert(argv.end(), ssh.begin(), ssh.end());
  argv.insert(argv.end(), {"-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=" + c.method, "-o",
                           "NumberOfPasswordPrompts=1", server->user() + "@" + server->host(), "id -un"});
  auto r = runToEnd(argv);
  if (c.loginWorks) {
    EXPECT_EQ(r.status, 0) << r.err << "\nsshd log:\n" << server->log();
    EXPECT_EQ(r.out, server->user() + "\n");
  } else {
    EXPECT_NE(r.status, 0) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SshServerPasswordTest,
    testing::Values(PasswordCase{"PasswordOn", true, false, "password", true},
                    PasswordCase{"PasswordOff", false, false, "password", false},
                    PasswordCase{"KeyboardInteractiveOn", false, true, "keyboard-interactive", true},
                    PasswordCase{"KeyboardInteractiveOffByDefault", true, false, "keyboard-interactive", false}),
    [](const auto& info) { return info.param.name; });

TEST(SshServerTest, StopRefusesLoginsAndRestartServesTheSamePortAndHostKey) {
  auto server = SshServer::start();
  ASSERT_TRUE(server);
  auto port = server->port();
  server->stop();
  EXPECT_FALSE(server->running());
  auto refused = runToEnd(keyLogin(*server, "true"));
  EXPECT_EQ(refused.status, 255) << refused.out;

  ASSERT_TRUE(server->restart());
  EXPECT_TRUE(server->running());
  EXPECT_EQ(server->port(), port);
  // Strict checking against the known_hosts written before the restart: a new host key fails.
  auto r = runToEnd(keyLogin(*server, "echo back"));
  EXPECT_EQ(r.status, 0) << r.err << "\nsshd log:\n" << server->log();
  EXPECT_EQ(r.out, "back\n");
}

TEST(SshServerTest, StopFromAnotherThreadDropsALiveSession) {
  auto server = SshServer::start();
  ASSERT_TRUE(server);
  // A session command that leaves sshd's tree: stop() must reach it as well.
  ChildProcess::Options options;
  options.argv = keyLogin(*server, "setsid sleep 600 < /dev/null > /dev/null 2>&1 & echo started; sleep 600");
  ChildProcess client(std::move(options));
  ASSERT_TRUE(waitUntil([&] { return client.out().find("started") != std::string::npos; }, 10s))
      << client.err() << "\nsshd log:\n" << server->log();

  std::thread([&] { server->stop(); }).join();
  auto status = client.wait(10s);
  ASSERT_TRUE(status) << "the client still runs after stop()";
  EXPECT_EQ(*status, 255) << client.err();

  // Nothing of the account may survive: a setsid'd command included.
  // Zombies are fine: they wait for init to reap them and hold nothing open.
  auto leftovers = runToEnd({"ps", "-o", "stat=,pid=,args=", "-u", server->user()});
  std::istringstream lines(leftovers.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("Z")) << "left running: " << line;
  }
}

TEST(SshServerTest, TwoServersAtOnceHaveTheirOwnPortUserAndHostKey) {
  auto first = SshServer::start();
  auto second = SshServer::start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first->port(), second->port());
  EXPECT_NE(first->user(), second->user());
  EXPECT_NE(first->hostKeyFingerprint(), second->hostKeyFingerprint());
  for (auto* server : {first.get(), second.get()}) {
    auto r = runToEnd(keyLogin(*server, "id -un"));
    EXPECT_EQ(r.status, 0) << r.err << "\nsshd log:\n" << server->log();
    EXPECT_EQ(r.out, server->user() + "\n");
  }
}

TEST(SshServerTest, SshdThatCannotStartFailsTheTestWithItsReason) {
  EXPECT_NONFATAL_FAILURE(
      {
        auto server = SshServer::start({.extraConfig = {"NoSuchKeyword yes"}});
        EXPECT_FALSE(server);
      },
      "NoSuchKeyword");
}

TEST(SshServerTest, DestructionRemovesTheAccountAndItsFiles) {
  auto server = SshServer::start();
  ASSERT_TRUE(server);
  auto user = server->user();
  auto home = server->homeDir();
  ASSERT_TRUE(std::filesystem::exists(home));
  server.reset();
  EXPECT_EQ(runToEnd({"getent", "passwd", user}).status, 2) << "account " << user << " is still there";
  EXPECT_EQ(runToEnd({"getent", "group", user}).status, 2) << "group " << user << " is still there";
  EXPECT_FALSE(std::filesystem::exists(home));
}

}  // namespace
}  // namespace keldaro::test

#include "ssh/errors.h"

#include <gtest/gtest.h>

#include "ssh/exit_status.h"
#include "ssh/private_key.h"

namespace keldaro::ssh {
namespace {

TEST(ErrorClassifiers, KindsFirstThenTexts) {
  struct Case {
    Error error;
    bool capacity, gone;
  };
  const Case cases[] = {
      {Error("anything", ErrorKind::ChannelRefused), true, false},
      {Error("anything", ErrorKind::ConnectionGone), false, true},
      {Error("ssh: rejected: administratively prohibited (open failed)"), true, false},
      {Error("Too Many Sessions"), true, false},
      {Error("write tcp: Broken Pipe"), false, true},
      {Error("read: connection reset by peer"), false, true},
      {Error("ssh: disconnect, reason 11"), false, true},
      {Error("use of closed network connection"), false, true},
      // A refusal wins over a gone-looking text: the connection is fine.
      {Error("open failed: connection closed", ErrorKind::ConnectionGone), true, false},
      {Error("permission denied"), false, false},
      {Error("SSH 连接已断开: x").wrap("外层: "), false, false},
      {Error::around("创建 SSH 会话失败: eof", Error("eof", ErrorKind::ConnectionGone)), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(isChannelCapacityError(&c.error), c.capacity);
    EXPECT_EQ(isUnderlyingConnError(&c.error), c.gone);
  }
  EXPECT_FALSE(isChannelCapacityError(nullptr));
  EXPECT_FALSE(isUnderlyingConnError(nullptr));
}

TEST(ErrorClassifiers, ReconnectInProgressAndChannelOnly) {
  Error busy = errReconnectInProgress();
  EXPECT_EQ(busy.message(), "正在重连中，请稍候");
  EXPECT_TRUE(IsReconnectInProgress(busy));
  EXPECT_TRUE(IsReconnectInProgress(Error(busy).wrap("x: ")));
  EXPECT_FALSE(IsReconnectInProgress(Error("正在重连中，请稍候")));  // the text alone is not the value

  Error refused("ssh: rejected: administratively prohibited (open failed)", ErrorKind::ChannelRefused);
  Error only = channelOnlyError(refused);
  EXPECT_EQ(only.message(), "SSH 会话不可用（底层连接仍在）: ssh: rejected: administratively prohibited (open failed)");
  EXPECT_TRUE(only.is(ErrorKind::ChannelRefused));
  ASSERT_TRUE(only.cause());
  EXPECT_EQ(only.cause()->message(), refused.message());
}

TEST(ExitStatus, CodesAndTexts) {
  struct Case {
    ExitInfo exit;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {{.status = 0}, 0, "Process exited with status 0"},
      {{.status = 1}, 1, "Process exited with status 1"},
      {{.signal = "KILL"}, 137, "Process exited with status 137 from signal KILL"},
      {{.signal = "SEGV", .coreDumped = true, .message = "boom"}, 139,
       "Process exited with status 139 from signal SEGV. Reason: boom"},
      {{.signal = "WINCH"}, 128, "Process exited with status 128 from signal WINCH"},
      {{}, -1, "wait: remote command exited without exit status or exit signal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitCode(c.exit), c.code);
    EXPECT_EQ(exitFailureText(c.exit), c.text);
  }
  EXPECT_TRUE(exitedCleanly({.status = 0}));
  EXPECT_FALSE(exitedCleanly({.signal = "TERM"}));
}

TEST(PrivateKeyText, EncryptionIsSeenWithoutAPrompt) {
  struct Case {
    const char* name;
    std::string text;
    bool encrypted;
  };
  const Case cases[] = {
      {"pem header", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nAAAA\n", true},
      {"pkcs8", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n", true},
      {"plain pem", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", false},
      {"garbage", "hello", false},
      {"openssh with bad body", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!!!\n-----END OPENSSH PRIVATE KEY-----\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isEncryptedPrivateKey(c.text), c.encrypted);
  }
  PrivateKey::Failure why;
  auto locked = PrivateKey::parse(cases[0].text, "", &why);
  ASSERT_FALSE(locked);
  EXPECT_EQ(why, PrivateKey::Failure::NeedsPassphrase);
  auto garbage = PrivateKey::parse("hello", "", &why);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(why, PrivateKey::Failure::Invalid);
  EXPECT_EQ(garbage.error().message(), "ssh: no key found");
}

}  // namespace
}  // namespace keldaro::ssh

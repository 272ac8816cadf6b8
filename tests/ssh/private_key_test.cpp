#include "ssh/private_key.h"

#include <gtest/gtest.h>

#include <string>

namespace keldaro::ssh {
namespace {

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

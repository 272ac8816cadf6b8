#include "utils/secure.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace keldaro::utils {
namespace {

// An independent AES-GCM: Debian's python3 with python3-cryptography (scripts/deps.sh), by
// absolute path so a python3 from elsewhere on PATH cannot stand in. Arguments after the mode
// are (passphrase hex, value) pairs; "seal" takes the secret as hex and prints the encrypted
// text, "open" takes the encrypted text and prints the secret as hex, one line per pair.
constexpr char kReference[] = R"py(
import base64, hashlib, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, rest = sys.argv[1], sys.argv[2:]
for i in range(0, len(rest), 2):
    key = hashlib.sha256(bytes.fromhex(rest[i])).digest()
    if mode == "seal":
        nonce = os.urandom(12)
        sealed = nonce + AESGCM(key).encrypt(nonce, bytes.fromhex(rest[i + 1]), None)
        print(base64.b64encode(sealed).decode())
    else:
        raw = base64.b64decode(rest[i + 1], validate=True)
        print(AESGCM(key).decrypt(raw[:12], raw[12:], None).hex())
)py";

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs the reference over `pairs` and returns its output lines; fails the test when it cannot.
std::vector<std::string> runReference(const std::string& mode,
                                      const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", kReference, mode};
  for (const auto& [pass, value] : pairs) {
    argv.push_back(hex(pass));
    argv.push_back(value);
  }
  test::ChildProcess python({.argv = argv});
  if (!python.started()) {
    ADD_FAILURE() << "/usr/bin/python3 did not start; scripts/deps.sh installs it";
    return {};
  }
  auto status = python.wait(std::chrono::seconds(60));
  if (status != 0) {
    ADD_FAILURE() << "reference AES-GCM failed (is python3-cryptography installed?): " << python.err();
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(python.out());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string base64OfBytes(std::size_t n) {
  // Base64 of n bytes, written by hand so the failure tests do not depend on the encoder.
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = char(i * 37 + 11);
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < n) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < n) v |= uint8_t(bytes[i + 2]);
    out += kA[v >> 18 & 63];
    out += kA[v >> 12 & 63];
    out += i + 1 < n ? kA[v >> 6 & 63] : '=';
    out += i + 2 < n ? kA[v & 63] : '=';
  }
  return out;
}

struct Sample {
  std::string passphrase;
  std::string secret;
};

std::vector<Sample> samples() {
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary += char(i * 7);
  return {
      {"replace-with-own-passphrase", "a"},
      {"replace-with-own-passphrase", "abc"},
      {"", "secret with an empty passphrase"},
      {"中文口令", "密码🔑 with UTF-8"},
      {"p", std::string(15, 'x')},
      {"p", std::string(16, 'y')},
      {"p", std::string(17, 'z')},
      {"long passphrase " + std::string(200, 'q'), binary},
      {"p", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n"},
  };
}

TEST(Secure, ReferenceOpensWhatWeSeal) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& s : samples()) {
    auto sealed = SecureEncrypt(s.secret, s.passphrase);
    ASSERT_TRUE(sealed) << sealed.error().message();
    pairs.emplace_back(s.passphrase, *sealed);
  }
  auto opened = runReference("open", pairs);
  ASSERT_EQ(opened.size(), samples().size());
  for (std::size_t i = 0; i < opened.size(); ++i) {
    EXPECT_EQ(opened[i], hex(samples()[i].secret)) << "sample " << i;
  }
}

TEST(Secure, WeOpenWhatReferenceSeals) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& s : samples()) pairs.emplace_back(s.passphrase, hex(s.secret));
  auto sealed = runReference("seal", pairs);
  ASSERT_EQ(sealed.size(), samples().size());
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    auto opened = SecureDecrypt(sealed[i], samples()[i].passphrase);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, samples()[i].secret);
  }
}

TEST(Secure, SealedTextIsPaddedBase64OfNonceSecretAndTag) {
  auto abc = SecureEncrypt("abc", "k");
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->size(), 44u);  // 12 + 3 + 16 = 31 bytes
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 100u}) {
    auto sealed = SecureEncrypt(std::string(n, 's'), "k");
    ASSERT_TRUE(sealed);
    std::size_t bytes = 12 + n + 16;
    EXPECT_EQ(sealed->size(), (bytes + 2) / 3 * 4) << n;
    EXPECT_EQ(sealed->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << *sealed;
    std::size_t padding = (3 - bytes % 3) % 3;
    EXPECT_EQ(sealed->substr(sealed->size() - padding), std::string(padding, '=')) << n;
  }
}

TEST(Secure, EverySealUsesAFreshNonce) {
  auto first = SecureEncrypt("same secret", "k");
  auto second = SecureEncrypt("same secret", "k");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // 12 nonce bytes are the first 16 Base64 characters.
  EXPECT_NE(first->substr(0, 16), second->substr(0, 16));
  EXPECT_EQ(SecureDecrypt(*first, "k").value_or("?"), "same secret");
  EXPECT_EQ(SecureDecrypt(*second, "k").value_or("?"), "same secret");
}

TEST(Secure, EmptyTextStaysEmpty) {
  EXPECT_EQ(SecureEncrypt("", "k").value_or("?"), "");
  EXPECT_EQ(SecureDecrypt("", "k").value_or("?"), "");
}

TEST(Secure, LineBreaksInTheTextAreSkipped) {
  auto sealed = SecureEncrypt("wrapped", "k");
  ASSERT_TRUE(sealed);
  std::string wrapped;
  for (std::size_t i = 0; i < sealed->size(); i += 4) wrapped += sealed->substr(i, 4) + "\r\n";
  auto opened = SecureDecrypt(wrapped, "k");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "wrapped");
}

TEST(Secure, DecryptFailures) {
  auto good = SecureEncrypt("the secret", "right");
  ASSERT_TRUE(good);
  auto flipped = [&](std::size_t at) {  // changes one character, keeping the text valid Base64
    std::string t = *good;
    t[at] = t[at] == 'A' ? 'B' : 'A';
    return t;
  };
  const std::string kAuth = "cipher: message authentication failed";
  struct Case {
    const char* name;
    std::string text;
    std::string passphrase;
    std::string want;
  };
  const Case cases[] = {
      {"eleven bytes", base64OfBytes(11), "right", "ciphertext too short"},
      {"only line breaks", "\n\n", "right", "ciphertext too short"},
      {"nonce without tag", base64OfBytes(12), "right", kAuth},
      {"twenty bytes", base64OfBytes(20), "right", kAuth},
      {"one byte short of a tag", base64OfBytes(27), "right", kAuth},
      {"empty secret sized but forged", base64OfBytes(28), "right", kAuth},
      {"wrong passphrase", *good, "wrong", kAuth},
      {"passphrase differs in case", *good, "Right", kAuth},
      {"nonce changed", flipped(2), "right", kAuth},
      {"ciphertext changed", flipped(17), "right", kAuth},
      {"tag changed", flipped(good->size() - 4), "right", kAuth},
      {"last quantum cut", good->substr(0, good->size() - 4), "right", kAuth},
      {"character outside the alphabet", "abc!defg", "right", "illegal base64 data at input byte 3"},
      {"space inside", "QUJD REVG", "right", "illegal base64 data at input byte 4"},
      {"url-safe alphabet", "ab-_", "right", "illegal base64 data at input byte 2"},
      {"unpadded tail", "QUJDRA", "right", "illegal base64 data at input byte 4"},
      {"half the padding", "QUJDRA=", "right", "illegal base64 data at input byte 7"},
      {"padding too early", "Q===", "right", "illegal base64 data at input byte 1"},
      {"data after the padding", "QQ==QUJD", "right", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SecureDecrypt(c.text, c.passphrase);
    ASSERT_FALSE(r) << "opened to " << *r;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace keldaro::utils

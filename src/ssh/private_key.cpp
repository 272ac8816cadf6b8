#include "ssh/private_key.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace keldaro::ssh {
namespace {

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";

std::vector<unsigned char> decodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  }
  std::vector<unsigned char> out(clean.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// Never lets libssh (or OpenSSL behind it) ask a terminal for a passphrase.
int refusePrompt(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

bool isEncryptedPrivateKey(std::string_view text) {
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  size_t begin = text.find(kOpenSshBegin);
  if (begin == std::string_view::npos) return false;
  begin += kOpenSshBegin.size();
  size_t end = text.find(kOpenSshEnd, begin);
  if (end == std::string_view::npos) return false;
  auto blob = decodeBase64(text.substr(begin, end - begin));
  static constexpr char kMagic[] = "openssh-key-v1";  // followed by a NUL
  if (blob.size() < sizeof(kMagic) + 4 || std::memcmp(blob.data(), kMagic, sizeof(kMagic)) != 0) return false;
  const unsigned char* p = blob.data() + sizeof(kMagic);
  uint32_t len = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  if (blob.size() < sizeof(kMagic) + 4 + len) return false;
  std::string_view cipher(reinterpret_cast<const char*>(p + 4), len);
  return cipher != "none";
}

Result<std::shared_ptr<const PrivateKey>> PrivateKey::parse(std::string_view text, const std::string& passphrase,
                                                            Failure* failure) {
  auto setFailure = [&](Failure f) {
    if (failure) *failure = f;
  };
  setFailure(Failure::None);
  if (passphrase.empty() && isEncryptedPrivateKey(text)) {
    setFailure(Failure::NeedsPassphrase);
    return fail("ssh: this private key is passphrase protected");
  }
  if (text.find("-----BEGIN ") == std::string_view::npos) {
    setFailure(Failure::Invalid);
    return fail("ssh: no key found");
  }
  std::string owned(text);
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(owned.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(),
                                         refusePrompt, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    setFailure(Failure::Invalid);
    if (!passphrase.empty() && isEncryptedPrivateKey(text)) {
      return fail("ssh: decryption failed: wrong passphrase or damaged key");
    }
    return fail("ssh: invalid or unsupported private key");
  }
  return std::shared_ptr<const PrivateKey>(new PrivateKey(key));
}

PrivateKey::~PrivateKey() { ssh_key_free(key_); }

}  // namespace keldaro::ssh

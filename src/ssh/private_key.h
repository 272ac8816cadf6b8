#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

struct ssh_key_struct;

namespace keldaro::ssh {

// A parsed private key, ready to offer for public-key authentication.
class PrivateKey {
 public:
  enum class Failure { None, NeedsPassphrase, Invalid };

  // Parses PEM or OpenSSH key text. Without a passphrase an encrypted key fails with
  // NeedsPassphrase; a wrong passphrase or damaged text with Invalid, reason in the error.
  [[nodiscard]] static Result<std::shared_ptr<const PrivateKey>> parse(std::string_view text,
                                                                       const std::string& passphrase,
                                                                       Failure* failure = nullptr);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  ssh_key_struct* key() const { return key_; }

 private:
  explicit PrivateKey(ssh_key_struct* key) : key_(key) {}
  ssh_key_struct* key_;
};

// True when the key text is protected by a passphrase (OpenSSH format with a cipher, or encrypted
// PEM / PKCS#8).
bool isEncryptedPrivateKey(std::string_view text);

}  // namespace keldaro::ssh

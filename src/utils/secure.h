#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace keldaro::utils {

// Secrets kept in the connection-history files are sealed with AES-256-GCM under a key that is
// the SHA-256 digest of the passphrase (no salt, no iterations, so every store that shares a
// passphrase reads every other's files). The text is standard padded Base64 of
// nonce (12 random bytes) || ciphertext || tag (16 bytes), so "abc" gives 44 characters.
//
// Both are safe to call from any thread.

// The encrypted text of `plaintext`; the empty secret gives the empty text. Fails only when the
// random source or the cipher fails.
[[nodiscard]] Result<std::string> SecureEncrypt(std::string_view plaintext, std::string_view passphrase);

// The secret SecureEncrypt sealed under the same passphrase; the empty text gives the empty
// secret. Fails with "illegal base64 data at input byte N" for text that is not Base64,
// "ciphertext too short" when it decodes to fewer than 12 bytes, and
// "cipher: message authentication failed" for a wrong passphrase or damaged text.
[[nodiscard]] Result<std::string> SecureDecrypt(std::string_view text, std::string_view passphrase);

}  // namespace keldaro::utils

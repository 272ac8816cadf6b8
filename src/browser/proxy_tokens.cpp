#include "browser/proxy_tokens.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "utils/hex.h"

namespace keldaro::browser {

ProxyTokens::ProxyTokens() {
  // Without randomness every token would be guessable; no token at all is the only safe answer.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) std::abort();
}

std::string ProxyTokens::issue(std::string_view sessionId) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The prefix keeps these MACs apart from any other use of the key, should it ever get one.
  std::string message = "browser-proxy:";
  message += sessionId;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  return utils::lowerHex(std::span<const unsigned char>(mac, len));
}

bool ProxyTokens::admits(std::string_view sessionId, std::string_view token) const {
  if (sessionId.empty()) return false;
  std::string expected = issue(sessionId);
  if (token.size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), token.data(), expected.size()) == 0;
}

}  // namespace keldaro::browser

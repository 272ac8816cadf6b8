/*
 * Seals and opens short secrets with OpenSSL, passing them around as Base64 text. Both directions
 * derive the key from the passphrase, then share one helper that builds the cipher context. The
 * sealed bytes are handled as one buffer of nonce, ciphertext and tag, so the two functions must
 * agree on the offsets. Failures become error results, with OpenSSL's queued reason added where it
 * helps.
 */
#include "utils/secure.h"

#include "utils/base64.h"

#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace keldaro::utils {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr char kAuthFailed[] = "cipher: message authentication failed";

// The oldest queued OpenSSL reason, cleared so it cannot leak into a later call's message.
std::string openSslReason() {
  // Zero means the queue was empty, which happens when a check other than an OpenSSL call failed.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// The SHA-256 digest of the passphrase, wiped when it goes out of scope.
class Key {
 public:
  Key() = default;
  // Each copy would be another place holding the digest, so the key is passed by reference.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  [[nodiscard]] Result<void> derive(std::string_view passphrase) {
    unsigned int n = 0;
    if (EVP_Digest(passphrase.data(), passphrase.size(), bytes_.data(), &n, EVP_sha256(), nullptr) != 1) {
      return fail("sha256: " + openSslReason());
    }
    return {};
  }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, 32> bytes_{};
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// A GCM context with `key` and `nonce` set, for sealing (`encrypt`) or opening.
Result<CipherCtx> gcmContext(const Key& key, const unsigned char* nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("cipher: " + openSslReason());
  // The cipher is chosen first, because the nonce length can only be set on a context that has
  // one, and must be set before the nonce is read. The second init passes a null cipher to keep
  // that choice.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
    return fail("cipher: " + openSslReason());
  }
  return ctx;
}

}  // namespace

Result<std::string> SecureEncrypt(std::string_view plaintext, std::string_view passphrase) {
  if (plaintext.empty()) return std::string();
  // EVP lengths are int. Reserving 28 bytes for nonce and tag keeps the whole sealed buffer within
  // INT_MAX, the same bound decryption applies.
  if (plaintext.size() > std::size_t(INT_MAX) - kNonceSize - kTagSize) return fail("cipher: secret too long");
  Key key;
  if (auto r = key.derive(passphrase); !r) return fail(std::move(r.error()));

  // For "abc" this is 31 bytes: nonce at 0, ciphertext at 12, tag at 15.
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  // A fresh nonce for each call matters: GCM breaks down if one repeats under the same key. It
  // also makes equal secrets give different texts.
  if (RAND_bytes(bytes, int(kNonceSize)) != 1) return fail("random source failed: " + openSslReason());

  auto ctx = gcmContext(key, bytes, true);
  if (!ctx) return fail(std::move(ctx.error()));
  int n = 0;
  int tail = 0;
  // GCM adds no padding, so the ciphertext must be exactly as long as the plaintext. The tag can
  // be fetched only after the final step.
  if (EVP_EncryptUpdate(ctx->get(), bytes + kNonceSize, &n,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), bytes + kNonceSize + n, &tail) != 1 ||
      std::size_t(n + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), bytes + kNonceSize + plaintext.size()) != 1) {
    return fail("cipher: " + openSslReason());
  }
  return encodeBase64(sealed);
}

Result<std::string> SecureDecrypt(std::string_view text, std::string_view passphrase) {
  if (text.empty()) return std::string();
  auto sealed = decodeBase64(text);
  if (!sealed) return fail(std::move(sealed.error()));
  Key key;
  if (auto r = key.derive(passphrase); !r) return fail(std::move(r.error()));
  if (sealed->size() < kNonceSize) return fail("ciphertext too short", ErrorKind::InvalidArgument);
  // From 12 to 27 bytes there is a nonce but no full tag. Refusing these also keeps the cipherSize
  // subtraction from wrapping below zero.
  if (sealed->size() < kNonceSize + kTagSize) return fail(kAuthFailed, ErrorKind::InvalidArgument);
  if (sealed->size() > std::size_t(INT_MAX)) return fail(kAuthFailed, ErrorKind::InvalidArgument);

  auto* bytes = reinterpret_cast<unsigned char*>(sealed->data());
  std::size_t cipherSize = sealed->size() - kNonceSize - kTagSize;
  auto ctx = gcmContext(key, bytes, false);
  if (!ctx) return fail(std::move(ctx.error()));

  std::string plain(cipherSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int n = 0;
  int tail = 0;
  // The expected tag, taken from the end of the buffer, has to be set before the final step
  // compares it.
  if (EVP_DecryptUpdate(ctx->get(), out, &n, bytes + kNonceSize, int(cipherSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), bytes + kNonceSize + cipherSize) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("cipher: " + openSslReason());
  }
  // The tag is checked only here; until it passes the bytes above are unauthenticated.
  if (EVP_DecryptFinal_ex(ctx->get(), out + n, &tail) != 1) {
    // This path uses a fixed message, so the queue is emptied here rather than by openSslReason.
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(kAuthFailed, ErrorKind::InvalidArgument);
  }
  return plain;
}

}  // namespace keldaro::utils

#include "utils/random_id.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace keldaro::utils {

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // OpenSSL's generator is seeded from the kernel; failure means no safe randomness exists.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace keldaro::utils

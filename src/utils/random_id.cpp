#include "utils/random_id.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "utils/hex.h"

namespace keldaro::utils {

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // OpenSSL's generator is seeded from the kernel; failure means no safe randomness exists.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  return lowerHex(raw);
}

}  // namespace keldaro::utils

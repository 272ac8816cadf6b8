#include "http/origin.h"

#include <gtest/gtest.h>

namespace keldaro::http {
namespace {

// API port 9961 and page port 9962, as a release build with a separate page server has them.
const std::vector<int> kReleasePorts{9961, 9962};
// The same in debug mode, where the front-end dev server on 3000 is trusted too.
const std::vector<int> kDebugPorts{9961, 9962, 3000};

TEST(IsTrustedLocalOrigin, AcceptsOnlyCanonicalLocalOriginsOnTrustedPorts) {
  struct Case {
    const char* origin;
    bool release;
    bool debug;
  } cases[] = {
      {"http://localhost:9961", true, true},
      {"https://localhost:9961", true, true},
      {"http://127.0.0.1:9961", true, true},
      {"http://127.0.0.1:9962", true, true},  // page port
      {"http://[::1]:9961", true, true},
      {"HTTP://localhost:9961", true, true},
      {"Https://localhost:9961", true, true},
      {"http://LOCALHOST:9961", true, true},
      {"http://LocalHost:9962", true, true},
      // The dev server port only in debug mode.
      {"http://localhost:3000", false, true},
      {"http://127.0.0.1:3000", false, true},
      // Ports: missing, empty, non-canonical, untrusted, beyond 16 bits (75497 = 9961 + 65536).
      {"http://localhost", false, false},
      {"http://localhost:", false, false},
      {"http://localhost:09961", false, false},
      {"http://localhost:009961", false, false},
      {"http://localhost:9963", false, false},
      {"http://localhost:75497", false, false},
      {"http://localhost:99999999999999999999", false, false},
      {"http://[::1]", false, false},
      {"http://[::1]:", false, false},
      // Path, query, fragment, user information.
      {"http://localhost:9961/", false, false},
      {"http://localhost:9961/app", false, false},
      {"http://localhost:9961?x=1", false, false},
      {"http://localhost:9961?", false, false},
      {"http://localhost:9961#top", false, false},
      {"http://localhost:9961#", false, false},
      {"http://user@localhost:9961", false, false},
      {"http://user:pw@localhost:9961", false, false},
      {"http://@localhost:9961", false, false},
      // Other hosts, and other spellings of ours.
      {"http://127.0.0.2:9961", false, false},
      {"http://localhost.evil:9961", false, false},
      {"http://evil.localhost:9961", false, false},
      {"http://[::1%25lo]:9961", false, false},
      {"http://[::2]:9961", false, false},
      {"http://[0:0:0:0:0:0:0:1]:9961", false, false},
      {"http://[::ffff:127.0.0.1]:9961", false, false},
      {"http://::1:9961", false, false},
      {"http://%6cocalhost:9961", false, false},
      {"http://127.1:9961", false, false},
      {"http://0.0.0.0:9961", false, false},
      {"http://:9961", false, false},
      // Schemes and shapes that are not an http origin.
      {"ws://localhost:9961", false, false},
      {"wss://localhost:9961", false, false},
      {"file://localhost:9961", false, false},
      {"http:localhost:9961", false, false},
      {"//localhost:9961", false, false},
      {"localhost:9961", false, false},
      {" http://localhost:9961", false, false},
      {"http://localhost:9961 ", false, false},
      {"null", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTrustedLocalOrigin(c.origin, kReleasePorts), c.release) << "release: \"" << c.origin << "\"";
    EXPECT_EQ(isTrustedLocalOrigin(c.origin, kDebugPorts), c.debug) << "debug: \"" << c.origin << "\"";
  }
}

TEST(IsTrustedLocalOrigin, NoTrustedPortsTrustsNothing) {
  EXPECT_FALSE(isTrustedLocalOrigin("http://localhost:9961", {}));
  EXPECT_FALSE(isTrustedLocalOrigin("http://localhost:0", {}));
}

}  // namespace
}  // namespace keldaro::http

#include "middleware/origin.h"

#include <gtest/gtest.h>

namespace keldaro::middleware {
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

TEST(IsLoopbackPeer, AcceptsLoopbackAddressLiteralsOnly) {
  struct Case {
    const char* ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.5.5.5", true},
      {"127.255.255.255", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},  // IPv4 peer seen by a dual-stack listener
      {"::ffff:7f00:1", true},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped
      {"10.0.0.1", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"fe80::1", false},
      {"", false},
      {"localhost", false},
      {"[::1]", false},
      {"127.0.0.1:8080", false},
      {"::1%lo", false},
      {"127.0.0.1 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackPeer(c.ip), c.loopback) << "\"" << c.ip << "\"";
}

TEST(IsLoopbackHost, AcceptsLoopbackNamesAndTheConfiguredHostWithAnyPort) {
  struct Case {
    const char* host;
    const char* configured;
    bool accepted;
  } cases[] = {
      {"localhost", "", true},
      {"localhost:9961", "", true},
      {"LOCALHOST:1", "", true},
      {"localhost:", "", true},  // an empty port is still an authority
      {"127.0.0.1", "", true},
      {"127.0.0.1:9961", "", true},
      {"127.200.3.4:65535", "", true},
      {"[::1]", "", true},
      {"[::1]:9961", "", true},
      {"[0:0:0:0:0:0:0:1]:80", "", true},
      {"keldaro.lan", "keldaro.lan", true},
      {"Keldaro.LAN:9961", "keldaro.lan", true},
      {"[fd00::5]:9961", "fd00::5", true},
      {"[fd00::5]", "[fd00::5]", true},
      // what a rebound page sends, and near misses
      {"evil.example", "", false},
      {"evil.example:9961", "keldaro.lan", false},
      {"127.0.0.1.evil.example", "", false},
      {"localhost.evil.example", "", false},
      {"evil.localhost", "", false},
      {"localhost.", "", false},
      {"keldaro.lan.evil.example", "keldaro.lan", false},
      {"", "", false},
      {":9961", "", false},
      {"10.0.0.1", "", false},
      {"128.0.0.1", "", false},
      {"0.0.0.0", "", false},
      {"127.1", "", false},  // browsers spell it out; only the canonical form counts
      {"0x7f.0.0.1", "", false},
      {"127.000.0.1", "", false},
      {"::1", "", false},  // unbracketed
      {"[::1", "", false},
      {"[::1]x", "", false},
      {"[::2]", "", false},
      {"[::ffff:127.0.0.1]", "", false},
      {"localhost:99a", "", false},
      {"localhost:80:80", "", false},
      {"127.0.0.1 :80", "", false},
      {"[keldaro.lan]", "keldaro.lan", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackHost(c.host, c.configured), c.accepted) << "\"" << c.host << "\" with \"" << c.configured << "\"";
  }
}

}  // namespace
}  // namespace keldaro::middleware

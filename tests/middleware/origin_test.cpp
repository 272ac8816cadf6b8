/*
 * Checks, as tables of inputs and expected answers, which strings isLoopbackPeer, isLoopbackHost
 * and isLoopbackOrigin accept as naming this machine. Each function has its own grammar: a bare
 * address, a host with optional port and brackets, and an origin with a scheme. The tests share no
 * state and can run in any order. Their checks are non-fatal and print the input, so one run
 * reports each row that fails.
 */
#include "middleware/origin.h"

#include <gtest/gtest.h>

namespace keldaro::middleware {
namespace {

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

// The configured name is matched whole, without regard to case or port: Keldaro.LAN:9961 matches
// keldaro.lan, but keldaro.lan.evil.example does not. Brackets belong to IPv6 literals, so
// [keldaro.lan] fails. A mapped address passes as a peer but not as a host.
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


TEST(IsLoopbackOrigin, NamesThisMachineByHostWhateverTheSchemeAndPort) {
  struct Case {
    const char* origin;
    bool local;
  } cases[] = {
      {"http://localhost:5173", true},
      {"https://LOCALHOST", true},
      {"http://127.0.0.1", true},
      {"http://127.8.9.10:1", true},
      {"http://[::1]:8080", true},
      {"app://localhost", true},
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://localhost@evil.example", false},
      {"http://evil.example@localhost", false},  // user information: no browser sends it
      {"http://10.0.0.1:9961", false},
      {"null", false},
      {"", false},
      {"localhost", false},
      {"file:///tmp/x.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackOrigin(c.origin), c.local) << c.origin;
}

}  // namespace
}  // namespace keldaro::middleware

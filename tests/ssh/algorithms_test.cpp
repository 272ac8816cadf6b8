// What the handshake settles on against servers that offer different algorithm sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/connection.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace keldaro::ssh {
namespace {

using test::SshServer;

struct AlgorithmCase {
  const char* name;
  std::vector<std::string> serverConfig;  // sshd_config lines; none: OpenSSH's defaults
  const char* cipher;
  const char* mac;
};

class Algorithms : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(Algorithms, HandshakeSettlesOnTheFirstOfOurOfferTheServerHas) {
  const AlgorithmCase& c = GetParam();
  auto server = SshServer::start({.extraConfig = c.serverConfig});
  ASSERT_TRUE(server);
  test::TempDir dir;
  auto conn = Connection::dial({.host = server->host(),
                                .port = server->port(),
                                .user = server->user(),
                                .password = server->password(),
                                .knownHostsFile = dir.path() / "known_hosts"});
  ASSERT_TRUE(conn) << conn.error().message() << "\n" << server->log();
  const Negotiated& n = (*conn)->negotiated();
  EXPECT_EQ(n.cipherOut, c.cipher);
  EXPECT_EQ(n.cipherIn, c.cipher);
  EXPECT_EQ(n.macOut, c.mac);
  EXPECT_EQ(n.macIn, c.mac);
  EXPECT_FALSE(n.kex.empty());
  // The transport works with what was chosen, both ways.
  auto alive = (*conn)->keepalive();
  EXPECT_TRUE(alive) << alive.error().message();
}

const AlgorithmCase kAlgorithmCases[] = {
    // AEAD first: with an HMAC, libssh on OpenSSL 3 sets up a MAC context per packet.
    {"OpenSshDefaults", {}, "aes256-gcm@openssh.com", "aead-gcm"},
    {"Aes128GcmOnly", {"Ciphers aes128-gcm@openssh.com"}, "aes128-gcm@openssh.com", "aead-gcm"},
    {"ChachaBeforeCtr", {"Ciphers aes128-ctr,chacha20-poly1305@openssh.com"}, "chacha20-poly1305@openssh.com",
     "aead-poly1305"},
    {"CtrWithEtmOnly", {"Ciphers aes128-ctr", "MACs hmac-sha2-256-etm@openssh.com"}, "aes128-ctr",
     "hmac-sha2-256-etm@openssh.com"},
    {"EtmBeforePlainMac", {"Ciphers aes256-ctr", "MACs hmac-sha2-512,hmac-sha2-512-etm@openssh.com"}, "aes256-ctr",
     "hmac-sha2-512-etm@openssh.com"},
    // What older servers offer still connects.
    {"LegacyCbcWithSha1", {"Ciphers aes256-cbc", "MACs hmac-sha1"}, "aes256-cbc", "hmac-sha1"},
};

INSTANTIATE_TEST_SUITE_P(Offers, Algorithms, ::testing::ValuesIn(kAlgorithmCases),
                         [](const ::testing::TestParamInfo<AlgorithmCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace keldaro::ssh

#pragma once

#include <filesystem>

#include "ssh/connection.h"
#include "support/sshd.h"
#include "support/tcp_relay.h"

namespace keldaro::test {

// Options that dial the fixture `server` as its account, through `relay` when one is given,
// keeping host keys in `knownHostsFile`.
inline ssh::DialOptions dialOptionsFor(const SshServer& server, const std::filesystem::path& knownHostsFile,
                                       const TcpRelay* relay = nullptr) {
  ssh::DialOptions o;
  o.host = relay ? relay->host() : server.host();
  o.port = relay ? relay->port() : server.port();
  o.user = server.user();
  o.password = server.password();
  o.knownHostsFile = knownHostsFile;
  return o;
}

}  // namespace keldaro::test

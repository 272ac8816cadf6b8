#pragma once

#include <sys/types.h>

#include <optional>

#include "http/http_server.h"
#include "utils/result.h"

namespace keldaro::server {

// The client end of an accepted connection as this machine's socket tables show it.
struct ClientEnd {
  bool listed = false;       // in the tables: the client runs on this machine, whatever its address
  std::optional<uid_t> uid;  // its owner; none when no process holds it open any more
};

// Looks up the client end of a connection this process accepted, `peer` as our socket sees it
// (localIp/localPort ours, remoteIp/remotePort the client's), in the TCP tables of the calling
// thread's network namespace. IPv4 addresses match in either spelling ("127.0.0.1" or
// "::ffff:127.0.0.1") and either kind of socket.
//
// Asks the kernel for the one socket by its exact address pair (NETLINK_SOCK_DIAG): one round
// trip, two when the client is not listed, whatever the number of open connections. Falls back
// to scanning /proc's text tables, whose cost grows with them, only when that fails. Fails when neither can be read (no descriptor left, say), or when the tables
// do not show our own end either, so that "not listed" would prove nothing.
[[nodiscard]] Result<ClientEnd> findClientEnd(const http::PeerAddress& peer);

// The two sources of findClientEnd on their own, same contract.
[[nodiscard]] Result<ClientEnd> findClientEndBySockDiag(const http::PeerAddress& peer);
[[nodiscard]] Result<ClientEnd> findClientEndInProcTables(const http::PeerAddress& peer);

// The connection rule of the server. Every local account shares this machine's addresses, the
// loopback and the others, so a client found in the socket tables is Local only when it runs as
// the server's effective user, and Refused otherwise (a closed client end included). A client not
// listed is on another machine: Remote. Unavailable when the lookup fails.
http::Admission admitPeer(const http::PeerAddress& peer);

}  // namespace keldaro::server

#pragma once

#include <sys/types.h>

#include <optional>

#include "http/http_server.h"

namespace keldaro::server {

// The user owning the client end of a connection made on this machine, found in the kernel's
// socket tables (/proc/net/tcp and /proc/net/tcp6); none when it is not listed (it closed, or it
// lives elsewhere).
std::optional<uid_t> localPeerUid(const http::PeerAddress& peer);

// The connection rule of the server: a loopback peer is served only when it runs as the same user
// as the server, since every local account shares the loopback interface. Other peers are left to
// the token and origin checks.
http::Admission admitPeer(const http::PeerAddress& peer);

}  // namespace keldaro::server

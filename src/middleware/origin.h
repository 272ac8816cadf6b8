#pragma once

#include <string_view>
#include <vector>

namespace keldaro::middleware {

// True iff `host`, a Host header's value, names this machine's loopback: "localhost", an IPv4
// address in 127.0.0.0/8, "[::1]" (letters in any case), or `configuredHost` (server.host, its
// brackets optional), each with a decimal port or none. A page whose name was rebound to
// 127.0.0.1 still sends its own name, so a loopback listener serves only these.
bool isLoopbackHost(std::string_view host, std::string_view configuredHost);

// True iff `ip` is an IP address literal (no port, no brackets, no zone) on the loopback: 127.0.0.0/8,
// ::1, or an IPv4-mapped ::ffff:127.x.y.z, which is how a dual-stack listener sees IPv4 peers.
bool isLoopbackPeer(std::string_view ip);

// True iff `origin`, an Origin header's value, is a URL whose host is this machine as
// isLoopbackHost tells it (no configured name), whatever its scheme and port. "null", "" and
// anything that is no URL name no host of ours.
bool isLoopbackOrigin(std::string_view origin);

}  // namespace keldaro::middleware

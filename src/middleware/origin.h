#pragma once

#include <string_view>
#include <vector>

namespace keldaro::middleware {

// True iff `origin` names the front end served by this program on this machine: an http or https
// URL (scheme in any case) with no user information, path, query or fragment, whose host is
// "localhost", "127.0.0.1" or "[::1]" (host letters in any case) and which names one of
// `trustedPorts` explicitly in plain decimal (no leading zero). "null" and "" are never trusted.
// Shared by the guards, the cross-origin layer and every WebSocket upgrade check.
bool isTrustedLocalOrigin(std::string_view origin, const std::vector<int>& trustedPorts);

// True iff `ip` is an IP address literal (no port, no brackets, no zone) on the loopback: 127.0.0.0/8,
// ::1, or an IPv4-mapped ::ffff:127.x.y.z, which is how a dual-stack listener sees IPv4 peers.
bool isLoopbackPeer(std::string_view ip);

}  // namespace keldaro::middleware

#pragma once

#include <string_view>
#include <vector>

namespace keldaro::http {

// True iff `origin` names the front end served by this program on this machine: an http or https
// URL (scheme in any case) with no user information, path, query or fragment, whose host is
// "localhost", "127.0.0.1" or "[::1]" (host letters in any case) and which names one of
// `trustedPorts` explicitly in plain decimal (no leading zero). "null" and "" are never trusted.
// Shared by the guards, the cross-origin layer and every WebSocket upgrade check.
bool isTrustedLocalOrigin(std::string_view origin, const std::vector<int>& trustedPorts);

}  // namespace keldaro::http

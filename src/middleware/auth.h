#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace keldaro::middleware {

// The API token check. The token is the "Authorization" header, or, when that is empty,
// "Bearer " + the query parameter `token`; one leading "Bearer " (exactly so) is dropped and the
// rest must equal `apiToken` whole. A pass sets the context value "user" to std::string("admin")
// and continues; anything else, and every request when `apiToken` is empty, answers
// 401 {"error":"Invalid token"} and stops the chain. The comparison takes the same time whatever
// the sent token has in common with the real one.
http::Handler Auth(std::string apiToken);

// `header` (an Authorization value) without one leading "Bearer ", exactly so.
std::string_view withoutBearer(std::string_view header);

// True for a request the fetch proxy admits without the API token and from any origin: a proxied
// page runs in an opaque origin and carries only its proxy token. Empty: no such request.
using ProxyAdmission = std::function<bool(const http::Context&)>;

// The token check for peers of other machines, a global layer: on a connection the connection
// rule admitted as Remote (Request::remotePeer), every request, on any route and of any method,
// passes Auth(apiToken) first; other connections continue untouched. Belongs before the
// cross-origin layer, which would answer a remote pre-flight without it. A request `proxy`
// admits continues too: its route checks the proxy token again.
http::Handler RemotePeerToken(std::string apiToken, ProxyAdmission proxy = {});

// The local-human guard: admits only the front end in a browser on this machine. Refuses with
// 403 {"message": ...} and stops the chain when the peer is not a loopback address ("local
// browser required"), when "Origin" is missing or not a trusted local origin ("trusted origin
// required"), or when "Sec-Fetch-Site" is set to anything but "same-origin" or "same-site"
// ("untrusted fetch site"), checked in that order. Reads no other header and no token.
http::Handler LocalHumanControl(std::vector<int> trustedPorts);

// The global cross-origin layer. A trusted local "Origin" is echoed back in
// Access-Control-Allow-Origin with credentials allowed, no Origin gets "*", an untrusted one gets
// none of the allow headers, unless `proxy` admits the request: then any origin may read the
// answer, without credentials. Every OPTIONS request is answered 204 with no body here, routed or
// not, and goes no further; other methods continue.
http::Handler CORS(std::vector<int> trustedPorts, ProxyAdmission proxy = {});

}  // namespace keldaro::middleware

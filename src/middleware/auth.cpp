/*
 * Builds the handlers that decide whether a request goes on: a token check, the same check for
 * remote peers only, a guard for local browsers and the cross-origin layer. Each factory captures
 * its settings once and returns a handler that either calls next or aborts with an answer. The
 * token check compares SHA-256 digests, and RemotePeerToken wraps it instead of repeating it. The
 * optional proxy predicate exempts requests from the remote check and opens their answers to other
 * origins.
 */
#include "middleware/auth.h"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "http/origin.h"
#include "middleware/origin.h"

namespace keldaro::middleware {

namespace {

constexpr std::string_view kBearer = "Bearer ";

using Digest = std::array<unsigned char, 32>;

// Comparing fixed-size digests keeps the time independent of where, or whether, the sent text
// first differs from the token, and of the token's length.
Digest sha256(std::string_view text) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

void refuseToken(http::Context& ctx) { ctx.abortWithJson(401, nlohmann::ordered_json{{"error", "Invalid token"}}); }

void refuseHuman(http::Context& ctx, std::string_view message) {
  ctx.abortWithJson(403, nlohmann::ordered_json{{"message", message}});
}

}  // namespace

std::string_view withoutBearer(std::string_view header) {
  // At most one prefix goes: "Bearer Bearer x" becomes "Bearer x", and "bearer x" stays as it is.
  if (header.starts_with(kBearer)) header.remove_prefix(kBearer.size());
  return header;
}

http::Handler Auth(std::string apiToken) {
  // Kept apart from the digest because an empty token has a valid digest too: a header that is
  // just "Bearer " would reduce to "" and match it.
  bool configured = !apiToken.empty();
  Digest expected = sha256(apiToken);
  return [configured, expected](http::Context& ctx) {
    std::string token(ctx.header("Authorization"));
    if (token.empty()) {
      auto fromQuery = ctx.query("token");
      // The prefix is added so that the later removal takes off this one and not part of the query
      // value: token=Bearer%20x is compared as "Bearer x", not as "x".
      if (fromQuery && !fromQuery->empty()) token = std::string(kBearer) + *fromQuery;
    }
    if (token.empty()) return refuseToken(ctx);
    Digest got = sha256(withoutBearer(token));
    bool same = CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
    if (!configured || !same) return refuseToken(ctx);
    ctx.set("user", std::string("admin"));
    ctx.next();
  };
}

http::Handler RemotePeerToken(std::string apiToken, ProxyAdmission proxy) {
  return [check = Auth(std::move(apiToken)), proxy = std::move(proxy)](http::Context& ctx) {
    // The predicate is tested before it is called, since calling an empty std::function throws. It
    // is consulted for remote peers only; local connections continue without it.
    if (!ctx.request().remotePeer || (proxy && proxy(ctx))) return ctx.next();
    // The wrapped handler calls next itself on a match, so calling it again here would run the
    // chain twice.
    check(ctx);
  };
}

http::Handler LocalHumanControl(std::vector<int> trustedPorts) {
  return [ports = std::move(trustedPorts)](http::Context& ctx) {
    if (!isLoopbackPeer(ctx.clientIp())) return refuseHuman(ctx, "local browser required");
    if (!http::isTrustedLocalOrigin(ctx.header("Origin"), ports)) return refuseHuman(ctx, "trusted origin required");
    std::string_view site = ctx.header("Sec-Fetch-Site");
    // An absent header passes, because not every client sends it; by now the Origin check has
    // already succeeded. "cross-site" and "none" are both refused.
    if (!site.empty() && site != "same-origin" && site != "same-site") return refuseHuman(ctx, "untrusted fetch site");
    ctx.next();
  };
}

http::Handler CORS(std::vector<int> trustedPorts, ProxyAdmission proxy) {
  return [ports = std::move(trustedPorts), proxy = std::move(proxy)](http::Context& ctx) {
    const http::Headers& in = ctx.request().headers;
    std::string_view origin = ctx.header("Origin");
    std::string_view allowOrigin;
    // Presence is tested rather than emptiness: an Origin header that is sent but empty must pass
    // the origin check and does not get "*".
    if (!in.has("Origin")) {
      allowOrigin = "*";
    } else if (http::isTrustedLocalOrigin(origin, ports)) {
      // The origin is echoed because browsers reject "*" on requests made with credentials, which
      // are allowed below.
      allowOrigin = origin;
    }
    if (!allowOrigin.empty()) {
      http::Headers& out = ctx.responseHeaders();
      out.set("Access-Control-Allow-Origin", allowOrigin);
      out.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      out.set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
      out.set("Access-Control-Allow-Credentials", "true");
    } else if (proxy && proxy(ctx)) {
      // A proxied page's own requests (module scripts, fonts, fetch) are cross-origin reads.
      http::Headers& out = ctx.responseHeaders();
      // No credentials header is set in this branch, so a browser withholds the answer from a page
      // that made the request with credentials.
      out.set("Access-Control-Allow-Origin", "*");
      out.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
      out.set("Access-Control-Allow-Headers", "*");
      out.set("Access-Control-Expose-Headers", "*");
    }
    // Pre-flights end here: the browser sends them without the token, so no guard may see them.
    if (ctx.method() == "OPTIONS") return ctx.abortWithStatus(204);
    ctx.next();
  };
}

}  // namespace keldaro::middleware

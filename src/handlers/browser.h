#pragma once

#include <string>

#include "browser/proxy_tokens.h"
#include "browser/proxy_url.h"
#include "http/context.h"
#include "ssh/manager_fwd.h"

namespace keldaro::handlers {

// The fetch proxy's routes: every page, style sheet, image or script is fetched by curl on the
// session's host (browser/fetch.h), and pages and style sheets come back rewritten so that every
// reference leads through these routes again.
//   GET|POST /api/v1/browser/page?sessionId&url[&token]   the page, rewritten, always 200; a
//            failure is an error page the frame shows; a bad url is 400 JSON. Asked for with a
//            `token` that is not the session's proxy token (the API token, say), it answers 302
//            (307 for POST) to the same address with the proxy token, so the document the page's
//            scripts run in never holds the API token in its address.
//   GET      /api/v1/browser/resource?sessionId&url[&token]   the resource (200, or 206 for a
//            range); style sheets rewritten; failures as plain text: 400, 502, 404 when empty
//   GET      /api/v1/browser/fetch?sessionId&url   JSON {"success","html","finalUrl","title",
//            "contentType"}; 400 or 502 {"success": false, "error"} on failure
// The addresses written into pages carry the session's proxy token (browser/proxy_tokens.h), and
// everything a proxied page can open as a document is served with a sandboxing policy, so the
// page runs in an opaque origin, away from the front end and its token.
//
// Holds references only; read-only, so any number of requests use it at once.
class BrowserHandler {
 public:
  BrowserHandler(ssh::SSHManager& manager, const browser::ProxyTokens& tokens)
      : sshManager_(manager), tokens_(tokens) {}

  void ServePage(http::Context& ctx) const;
  void FetchResource(http::Context& ctx) const;
  void FetchPage(http::Context& ctx) const;

 private:
  // What the addresses written into an answer for `sessionId` need.
  browser::ProxyContext proxyContext(const http::Context& ctx, const std::string& sessionId) const;

  ssh::SSHManager& sshManager_;
  const browser::ProxyTokens& tokens_;
};

inline BrowserHandler NewBrowserHandler(ssh::SSHManager& manager, const browser::ProxyTokens& tokens) {
  return BrowserHandler(manager, tokens);
}

}  // namespace keldaro::handlers

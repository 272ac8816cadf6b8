#pragma once

#include <string>

#include "browser/proxy_tokens.h"
#include "http/context.h"

// What the HTTP side of the fetch proxy needs around its routes: where the front end reached the
// API, the proxy token's check, and the fallback for requests that a proxied page makes to the
// API's root.

namespace keldaro::middleware {

// How the front end reached the API: X-Forwarded-Proto when sent, else "http" (the server speaks
// no TLS), then "://" and the Host header.
std::string apiBaseURL(const http::Context& ctx);

// With a Sec-Fetch-Mode header: true exactly when it is "navigate"; without: true when Accept
// names text/html.
bool isNavigationRequest(const http::Context& ctx);

// True iff the request is for one of the fetch proxy's routes and carries, in the Authorization
// header or the `token` query parameter, the proxy token of its `sessionId` query parameter.
bool carriesProxyToken(const http::Context& ctx, const browser::ProxyTokens& tokens);

// The guard of the fetch proxy's routes: a request that carriesProxyToken continues; any other
// must pass the API token check (Auth).
http::Handler BrowserProxyAuth(std::string apiToken, const browser::ProxyTokens& tokens);

// A global layer. A request outside /api/, /ws/ and /plugin-assets/ whose Referer is a proxy
// address (it holds "/api/v1/browser/", with a sessionId and an absolute url) came from a proxied
// page that asked for a root-relative address the rewriting missed: it is answered 302 with the
// proxy address of that address on the page's own site (the page route for navigations, the
// resource route otherwise), with the referer's session and token. Every other request continues.
http::Handler BrowserRefererFallback();

}  // namespace keldaro::middleware

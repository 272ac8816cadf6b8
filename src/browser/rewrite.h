#pragma once

#include <string>
#include <string_view>

#include "browser/proxy_url.h"

namespace keldaro::browser {

// Page rewriting for the fetch proxy. Every function here is pure and thread-safe: the patterns
// are compiled on first use and only read afterwards.
//
// The page is rewritten as text by a fixed sequence of regular-expression passes, not through a
// document tree: what the passes miss (unquoted attributes, script-built addresses) is left to the
// injected runtime and to the referer fallback, which see the page as the browser does.
//
// A reference that already starts with proxyPrefix(ctx.apiBase) is never proxied again.

// The whole page: drops base tags, security-policy and refresh meta tags, integrity, crossorigin
// and nonce attributes; proxies the quoted link, frame, form, media, lazy-load, srcset and style
// attributes; proxies url() and @import everywhere in the text; drops target attributes so that
// nothing leaves the frame; then injects the runtime. pageAddress is the page's final address.
[[nodiscard]] std::string rewritePage(std::string_view html, std::string_view pageAddress,
                                      const ProxyContext& ctx);

// A style sheet or style text: url(...) and @import "..." references resolved against
// baseAddress (a sheet's own final address) become resource proxy addresses. White space inside
// url( ) is dropped; unresolvable references stay as they are.
[[nodiscard]] std::string rewriteCSS(std::string_view css, std::string_view baseAddress,
                                     const ProxyContext& ctx);

// A srcset value: each comma-separated candidate whose first field resolves gets that field as a
// resource proxy address, its fields joined by one space; candidates are joined by ", ".
[[nodiscard]] std::string rewriteSrcset(std::string_view value, std::string_view pageAddress,
                                        const ProxyContext& ctx);

// "&" -> "&amp;", '"' -> "&quot;", "<" -> "&lt;", ">" -> "&gt;"; single quotes stay.
[[nodiscard]] std::string htmlAttrEscape(std::string_view text);

// Puts the page configuration and the runtime script right after the first "<head...>" tag, else
// after the first "<html...>" tag, else at the start of the text.
[[nodiscard]] std::string injectRuntime(std::string_view html, std::string_view pageAddress,
                                        const ProxyContext& ctx);

// The configuration element the runtime reads:
// <script>window.__KELD_CFG__={base:"...",sid:"...",token:"...",page:"..."};</script>
// Values are escaped as script string literals that cannot end the element ("<" as \u003c).
[[nodiscard]] std::string pageConfigScript(std::string_view pageAddress, const ProxyContext& ctx);

}  // namespace keldaro::browser

/*
 * Builds the addresses that lead back through the proxy routes. The values are form-encoded, so an
 * "&" inside the target address stays part of the url value instead of starting another key.
 */
#include "browser/proxy_url.h"

#include "utils/form_encode.h"

namespace keldaro::browser {

std::string proxyPrefix(std::string_view apiBase) {
  std::string out(apiBase);
  out += "/api/v1/browser";
  return out;
}

std::string proxyURL(const ProxyContext& ctx, ProxyKind kind, std::string_view address) {
  std::string out = proxyPrefix(ctx.apiBase);
  out += kind == ProxyKind::Page ? "/page?sessionId=" : "/resource?sessionId=";
  out += utils::formEncode(ctx.sessionId);
  if (!ctx.proxyToken.empty()) {
    out += "&token=";
    out += utils::formEncode(ctx.proxyToken);
  }
  out += "&url=";
  out += utils::formEncode(address);
  return out;
}

}  // namespace keldaro::browser

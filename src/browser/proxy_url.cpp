#include "browser/proxy_url.h"

#include <cctype>

namespace keldaro::browser {

std::string proxyPrefix(std::string_view apiBase) {
  std::string out(apiBase);
  out += "/api/v1/browser";
  return out;
}

std::string formEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3 / 2);
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string proxyURL(const ProxyContext& ctx, ProxyKind kind, std::string_view address) {
  std::string out = proxyPrefix(ctx.apiBase);
  out += kind == ProxyKind::Page ? "/page?sessionId=" : "/resource?sessionId=";
  out += formEncode(ctx.sessionId);
  if (!ctx.proxyToken.empty()) {
    out += "&token=";
    out += formEncode(ctx.proxyToken);
  }
  out += "&url=";
  out += formEncode(address);
  return out;
}

}  // namespace keldaro::browser

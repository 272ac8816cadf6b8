#include "http/origin.h"

#include <algorithm>
#include <charconv>
#include <string>

#include <boost/url/parse.hpp>

#include "http/headers.h"

namespace keldaro::http {

bool isTrustedLocalOrigin(std::string_view origin, const std::vector<int>& trustedPorts) {
  if (origin.empty()) return false;
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;

  if (!equalsIgnoreCase(url.scheme(), "http") && !equalsIgnoreCase(url.scheme(), "https")) return false;
  // has_query/has_fragment also catch a bare "?" or "#": no browser sends those in an Origin.
  if (url.has_userinfo() || !url.encoded_path().empty() || url.has_query() || url.has_fragment()) return false;

  // The host as written: brackets kept for IPv6, percent escapes not decoded (so an escaped
  // "localhost" is not a match).
  std::string_view written = url.encoded_host();
  std::string_view name = written;
  if (url.host_type() == boost::urls::host_type::ipv6) {
    name = url.encoded_host_address();
    if (!equalsIgnoreCase(name, "::1")) return false;
  } else {
    if (!equalsIgnoreCase(name, "localhost") && name != "127.0.0.1") return false;
  }

  if (!url.has_port()) return false;
  std::string_view portText = url.port();
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc{} || end != portText.data() + portText.size()) return false;
  if (std::ranges::find(trustedPorts, port) == trustedPorts.end()) return false;

  // Only the canonical spelling: "localhost:09961" names a trusted port by value but not by text.
  std::string canonical(written);
  canonical += ':';
  canonical += std::to_string(port);
  return url.encoded_authority() == canonical;
}

}  // namespace keldaro::http

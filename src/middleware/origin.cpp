/*
 * Decides from the text of a host, a peer address or an origin whether it means this machine's
 * loopback, with no name lookup. isLoopbackOrigin takes the host and port out of a URL and leaves
 * the verdict to isLoopbackHost, while isLoopbackPeer works alone on a bare address. Text that
 * does not parse is answered with false, and no state is kept between calls.
 */
#include "middleware/origin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include <boost/url/parse.hpp>

#include "http/headers.h"
#include "utils/ascii_space.h"

namespace keldaro::middleware {

bool isLoopbackHost(std::string_view host, std::string_view configuredHost) {
  // The port goes after the closing bracket of an IPv6 literal, after the first colon otherwise;
  // digits only, which also turns away a bare IPv6 address.
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    // Only a port may follow the bracket: "[::1]:80" goes on, "[::1]x" is refused.
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // An empty port passes, so "localhost" and "localhost:" are equal here. "fe80::1" splits into
  // "fe80" and ":1", and the second colon is no digit.
  if (name.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;

  std::string lower = utils::lowerAscii(name);
  if (lower == "localhost") return true;
  std::array<unsigned char, 16> addr{};
  if (name.front() == '[') {
    std::string inner(name.substr(1, name.size() - 2));
    constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Comparing bytes rather than text also accepts longer spellings such as "[0:0:0:0:0:0:0:1]".
    if (::inet_pton(AF_INET6, inner.c_str(), addr.data()) == 1 && addr == kLoopback6) return true;
  } else if (::inet_pton(AF_INET, lower.c_str(), addr.data()) == 1 && addr[0] == 127) {
    return true;
  }

  std::string configured(configuredHost);
  if (configured.size() >= 2 && configured.front() == '[' && configured.back() == ']') {
    configured = configured.substr(1, configured.size() - 2);
  }
  if (configured.empty()) return false;
  // The name still has its brackets, so a configured "::1" needs them too.
  if (configured.find(':') != std::string::npos) configured = "[" + configured + "]";
  return http::equalsIgnoreCase(name, configured);
}

bool isLoopbackPeer(std::string_view ip) {
  std::string text(ip);  // inet_pton wants a terminated string
  std::array<unsigned char, 16> addr{};
  if (::inet_pton(AF_INET, text.c_str(), addr.data()) == 1) return addr[0] == 127;
  if (::inet_pton(AF_INET6, text.c_str(), addr.data()) != 1) return false;
  constexpr std::array<unsigned char, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (addr == kLoopback6) return true;
  bool v4Mapped = std::all_of(addr.begin(), addr.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                  addr[10] == 0xff && addr[11] == 0xff;
  return v4Mapped && addr[12] == 127;
}

bool isLoopbackOrigin(std::string_view origin) {
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed || parsed->has_userinfo() || !parsed->has_authority()) return false;
  return isLoopbackHost(parsed->encoded_host_and_port(), "");
}

}  // namespace keldaro::middleware

#include "server/peer_user.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "middleware/origin.h"

namespace keldaro::server {
namespace {

namespace ip = boost::asio::ip;

// The address in its IPv4 form when it is an IPv4-mapped IPv6 one.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "0100007F:1F90" (IPv4) or 32 hex digits ":port" (IPv6): each 32-bit word in host byte order.
bool parseEndpoint(const std::string& text, ip::address& addr, uint16_t& port) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string hex = text.substr(0, colon);
  unsigned long p = std::stoul(text.substr(colon + 1), nullptr, 16);
  if (p > 65535) return false;
  port = static_cast<uint16_t>(p);
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<unsigned char, 16> bytes{};
  std::size_t words = hex.size() / 8;
  for (std::size_t w = 0; w < words; ++w) {
    uint32_t v = 0;
    for (int k = 0; k < 8; ++k) {
      int d = hexDigit(hex[w * 8 + k]);
      if (d < 0) return false;
      v = v * 16 + uint32_t(d);
    }
    // The kernel prints the word as a host-order integer; on little-endian hosts the first
    // address byte is the lowest one.
    unsigned char* out = bytes.data() + w * 4;
    std::memcpy(out, &v, 4);
  }
  if (words == 1) {
    ip::address_v4::bytes_type b4;
    std::copy_n(bytes.begin(), 4, b4.begin());
    addr = ip::address_v4(b4);
  } else {
    addr = ip::address_v6(bytes);
  }
  return true;
}

std::optional<uid_t> findIn(const char* table, const ip::address& clientIp, uint16_t clientPort,
                            const ip::address& serverIp, uint16_t serverPort) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    ip::address la, ra;
    uint16_t lp = 0, rp = 0;
    try {
      if (!parseEndpoint(local, la, lp) || !parseEndpoint(remote, ra, rp)) continue;
    } catch (const std::exception&) {
      continue;
    }
    // The client's own socket: its local end is our peer, its remote end is us.
    if (lp == clientPort && rp == serverPort && plain(la) == clientIp && plain(ra) == serverIp) {
      return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> localPeerUid(const http::PeerAddress& peer) {
  boost::system::error_code ec;
  ip::address client = plain(ip::make_address(peer.remoteIp, ec));
  if (ec) return std::nullopt;
  ip::address server = plain(ip::make_address(peer.localIp, ec));
  if (ec) return std::nullopt;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = findIn(table, client, peer.remotePort, server, peer.localPort)) return uid;
  }
  return std::nullopt;
}

http::Admission admitPeer(const http::PeerAddress& peer) {
  if (!middleware::isLoopbackPeer(peer.remoteIp)) return http::Admission::Remote;
  auto uid = localPeerUid(peer);
  return uid && *uid == ::geteuid() ? http::Admission::Local : http::Admission::Refused;
}

}  // namespace keldaro::server

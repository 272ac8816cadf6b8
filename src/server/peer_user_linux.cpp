#include "server/peer_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/unique_fd.h"

namespace keldaro::server {
namespace {

// The kernel answers a sock_diag request while it is being sent; this only bounds a kernel that
// would not, since the lookup runs on an I/O thread.
constexpr int kReplyTimeoutMs = 200;

std::string errnoText(int err) { return std::strerror(err); }

// An address and port as the socket tables hold them. IPv4-mapped IPv6 addresses are kept in
// their IPv4 form, since a dual-stack listener sees IPv4 clients that way.
struct Endpoint {
  int family = AF_UNSPEC;
  std::array<unsigned char, 16> addr{};  // network order; the first 4 bytes for AF_INET
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

Endpoint fromV6Bytes(const unsigned char* bytes, uint16_t port) {
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  Endpoint e;
  e.port = port;
  if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    e.family = AF_INET;
    std::memcpy(e.addr.data(), bytes + 12, 4);
  } else {
    e.family = AF_INET6;
    std::memcpy(e.addr.data(), bytes, 16);
  }
  return e;
}

std::optional<Endpoint> endpointOf(const std::string& ip, uint16_t port) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, ip.c_str(), bytes.data()) == 1) {
    Endpoint e;
    e.family = AF_INET;
    e.addr = bytes;
    e.port = port;
    return e;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), bytes.data()) == 1) return fromV6Bytes(bytes.data(), port);
  return std::nullopt;
}

struct Connection {
  Endpoint client;  // the peer
  Endpoint server;  // us
  unsigned interface = 0;  // a link-local pair's scope; its sockets are bound to that device
};

// "fe80::1%eth0" (or "%2") -> the interface index; 0 without a scope.
std::optional<unsigned> scopeOf(const std::string& ip) {
  std::size_t percent = ip.find('%');
  if (percent == std::string::npos) return 0u;
  std::string name = ip.substr(percent + 1);
  if (unsigned index = ::if_nametoindex(name.c_str())) return index;
  unsigned index = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
  if (ec != std::errc{} || end != name.data() + name.size() || index == 0) return std::nullopt;
  return index;
}

Result<Connection> connectionOf(const http::PeerAddress& peer) {
  auto withoutScope = [](const std::string& ip) { return ip.substr(0, ip.find('%')); };
  auto client = endpointOf(withoutScope(peer.remoteIp), peer.remotePort);
  auto server = endpointOf(withoutScope(peer.localIp), peer.localPort);
  auto scope = scopeOf(peer.remoteIp);
  if (scope && *scope == 0) scope = scopeOf(peer.localIp);
  if (!client || !server || !scope || client->family != server->family) {
    return fail(fmt::format("unusable address pair {}:{} -> {}:{}", peer.remoteIp, peer.remotePort, peer.localIp,
                            peer.localPort));
  }
  return Connection{*client, *server, *scope};
}

// A table entry's owner. A socket no process holds (inode 0) has no owner worth the name: the
// kernel reports uid 0 for one in TIME_WAIT, which would pass for root.
ClientEnd listedEnd(uid_t uid, unsigned long inode) {
  ClientEnd end{.listed = true};
  if (inode != 0) end.uid = uid;
  return end;
}

// ---- NETLINK_SOCK_DIAG ----

struct DiagEntry {
  uid_t uid;
  unsigned long inode;
};

// Asks for the one TCP socket whose local end is `src` and remote end `dst`. None when the
// kernel has no such socket.
Result<std::optional<DiagEntry>> askSockDiag(int fd, const Endpoint& src, const Endpoint& dst, unsigned interface,
                                             uint32_t seq) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // not a dump: an exact lookup by id
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = static_cast<uint8_t>(src.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(src.port);
  request.body.id.idiag_dport = htons(dst.port);
  std::size_t addrSize = src.family == AF_INET ? 4 : 16;
  std::memcpy(request.body.id.idiag_src, src.addr.data(), addrSize);
  std::memcpy(request.body.id.idiag_dst, dst.addr.data(), addrSize);
  request.body.id.idiag_if = interface;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  if (::send(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    return fail("sock_diag send: " + errnoText(errno));
  }
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, kReplyTimeoutMs);
  if (ready <= 0) return fail(ready == 0 ? std::string("sock_diag: no answer") : "sock_diag poll: " + errnoText(errno));
  alignas(nlmsghdr) std::array<char, 8192> buf;
  ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (got < 0) return fail("sock_diag recv: " + errnoText(errno));

  int left = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return fail("sock_diag: short error");
      int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == ENOENT) return std::optional<DiagEntry>{};
      return fail("sock_diag: " + errnoText(err));
    }
    if (h->nlmsg_type == NLMSG_DONE) return std::optional<DiagEntry>{};
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return fail("sock_diag: short answer");
    inet_diag_msg msg;
    std::memcpy(&msg, NLMSG_DATA(h), sizeof msg);
    // An exact lookup that misses the established table may still return a listener on the
    // source port; only the very pair asked for counts.
    auto asEndpoint = [&](const __be32* words, __be16 port) {
      if (msg.idiag_family == AF_INET6) return fromV6Bytes(reinterpret_cast<const unsigned char*>(words), ntohs(port));
      Endpoint e;
      e.family = AF_INET;
      std::memcpy(e.addr.data(), words, 4);
      e.port = ntohs(port);
      return e;
    };
    if (asEndpoint(msg.id.idiag_src, msg.id.idiag_sport) != src ||
        asEndpoint(msg.id.idiag_dst, msg.id.idiag_dport) != dst) {
      return std::optional<DiagEntry>{};
    }
    return std::optional<DiagEntry>{DiagEntry{msg.idiag_uid, msg.idiag_inode}};
  }
  return fail("sock_diag: no answer for the request");
}

// ---- /proc/<thread>/net/tcp{,6} ----

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "0100007F:1F90" (IPv4) or 32 hex digits ":port" (IPv6); each 32-bit word is printed as a
// host-order integer.
std::optional<Endpoint> parseProcEndpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port, 16);
  if (ec != std::errc{} || end != portText.data() + portText.size() || port > 65535) return std::nullopt;
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      int d = hexDigit(hex[w * 8 + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + uint32_t(d);
    }
    std::memcpy(bytes.data() + w * 4, &v, 4);
  }
  if (hex.size() == 32) return fromV6Bytes(bytes.data(), static_cast<uint16_t>(port));
  Endpoint e;
  e.family = AF_INET;
  e.addr = bytes;
  e.port = static_cast<uint16_t>(port);
  return e;
}

struct ProcScan {
  std::optional<ClientEnd> client;
  bool serverListed = false;
};

// One row: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
void scanRow(std::string_view line, const Connection& c, ProcScan& scan) {
  std::array<std::string_view, 10> fields;
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size() && count < fields.size();) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields[count++] = line.substr(start, i - start);
  }
  if (count < fields.size()) return;  // the column titles, or a row cut short
  auto local = parseProcEndpoint(fields[1]);
  auto remote = parseProcEndpoint(fields[2]);
  if (!local || !remote) return;
  if (*local == c.client && *remote == c.server) {
    unsigned long uid = 0, inode = 0;
    std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    scan.client = listedEnd(static_cast<uid_t>(uid), inode);
  } else if (*local == c.server && *remote == c.client) {
    scan.serverListed = true;
  }
}

// Reads `path` row by row until the client's row is found. A missing file is an empty table (a
// kernel without IPv6 has no tcp6).
Result<void> scanTable(const std::string& path, const Connection& c, ProcScan& scan) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    return fail(path + ": " + errnoText(errno));
  }
  utils::UniqueFd fd(raw);
  std::string pending;
  std::array<char, 64 * 1024> chunk;
  while (!scan.client) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path + ": " + errnoText(errno));
    if (n == 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    std::string_view rows = pending;
    std::size_t used = 0;
    for (std::size_t eol; !scan.client && (eol = rows.find('\n', used)) != std::string_view::npos; used = eol + 1) {
      scanRow(rows.substr(used, eol - used), c, scan);
    }
    pending.erase(0, used);
  }
  return {};
}

}  // namespace

Result<ClientEnd> findClientEndBySockDiag(const http::PeerAddress& peer) {
  auto c = connectionOf(peer);
  if (!c) return fail(std::move(c.error()));
  int raw = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (raw < 0) return fail("sock_diag socket: " + errnoText(errno));
  utils::UniqueFd fd(raw);
  // The client's socket has the peer as its local end and us as its remote end.
  auto client = askSockDiag(fd.get(), c->client, c->server, c->interface, 1);
  if (!client) return fail(std::move(client.error()));
  if (*client) return listedEnd((*client)->uid, (*client)->inode);
  // A kernel without tcp_diag also answers "no such socket"; our own end tells the two apart.
  auto ours = askSockDiag(fd.get(), c->server, c->client, c->interface, 2);
  if (!ours) return fail(std::move(ours.error()));
  if (!*ours) return fail("sock_diag does not list this connection");
  return ClientEnd{};
}

Result<ClientEnd> findClientEndInProcTables(const http::PeerAddress& peer) {
  auto c = connectionOf(peer);
  if (!c) return fail(std::move(c.error()));
  // thread-self: the tables of this thread's network namespace, as sock_diag would answer.
  ProcScan scan;
  for (const char* table : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
    if (auto r = scanTable(table, *c, scan); !r) return fail(std::move(r.error()));
    if (scan.client) return *scan.client;
  }
  if (!scan.serverListed) return fail("the socket tables do not list this connection");
  return ClientEnd{};
}

Result<ClientEnd> findClientEnd(const http::PeerAddress& peer) {
  auto viaDiag = findClientEndBySockDiag(peer);
  if (viaDiag) return viaDiag;
  auto viaProc = findClientEndInProcTables(peer);
  if (viaProc) return viaProc;
  return fail(viaDiag.error().message() + "; " + viaProc.error().message());
}

http::Admission admitPeer(const http::PeerAddress& peer) {
  auto end = findClientEnd(peer);
  if (!end) {
    spdlog::warn("[Server] cannot tell who is at {}:{}: {}", peer.remoteIp, peer.remotePort, end.error().message());
    return http::Admission::Unavailable;
  }
  if (!end->listed) return http::Admission::Remote;
  return end->uid == ::geteuid() ? http::Admission::Local : http::Admission::Refused;
}

}  // namespace keldaro::server

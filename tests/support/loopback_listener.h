/*
 * Opens a socket, binds it to loopback and listens, all in the constructor, and holds the port
 * until destruction. Nothing here accepts connections. A failure shows in ok(), which must be
 * checked before port() is relied on.
 */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace keldaro::test {

// A listening TCP socket of this process on the loopback address of `family` (AF_INET or
// AF_INET6, the latter IPv6 only) and `port` (0: any free one).
class LoopbackListener {
 public:
  LoopbackListener(int family, uint16_t port) : fd_(::socket(family, SOCK_STREAM, 0)) {
    int one = 1;
    // Without this an IPv6 socket could also claim the IPv4 side of the port on some systems.
    if (family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // The chain stops at the first failure. On success getsockname() overwrites addr with the
    // bound address, so a request for port 0 yields the port the system chose; after a failed bind
    // the requested number remains.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 1) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  uint16_t port_ = 0;
};

}  // namespace keldaro::test

#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace keldaro::test {

struct TcpRelay::Connection {
  int client = -1;  // owned by the connection's thread, which closes it
  int wake = -1;    // eventfd; written under mu_, closed here once the thread is joined
  std::thread thread;
  // Guarded by the relay's mu_.
  bool held = false;     // accepted during a black hole that is still on
  bool sever = false;    // cut requested
  bool finished = false; // both sockets closed, the thread is about to return
  uint64_t seenEpoch = 0;

  ~Connection() {
    if (wake >= 0) ::close(wake);
  }
};

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Fills `addr` for host:port iff host is a loopback IP literal: the relay must never reach off
// this machine.
bool loopbackAddress(const std::string& host, uint16_t port, sockaddr_storage& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return false;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

void notify(int eventFd) {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);  // only fails when the count is already huge
}

void drain(int eventFd) {
  uint64_t count;
  [[maybe_unused]] auto n = ::read(eventFd, &count, sizeof count);  // non-blocking: nothing to read is fine
}

void waitForWake(int eventFd) {
  pollfd p{.fd = eventFd, .events = POLLIN, .revents = 0};
  ::poll(&p, 1, -1);
}

// Closes with SO_LINGER 0, so the peer gets a reset instead of an orderly EOF.
void resetAndClose(int fd) {
  linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// One direction of a connection: bytes read from `from` wait in `buf` until written to `to`.
// Reads only into an empty buffer, so a slow reader stalls its writer instead of growing memory.
struct Direction {
  int from;
  int to;
  std::vector<char> buf = std::vector<char>(kChunk);
  size_t begin = 0, end = 0;
  bool eof = false;

  bool pending() const { return begin < end; }
  bool done() const { return eof && !pending(); }
  bool wantsRead() const { return !eof && !pending(); }

  // Moves what it can without blocking; false on a socket error.
  bool pump() {
    if (wantsRead()) {
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n > 0) {
        begin = 0;
        end = static_cast<size_t>(n);
      } else if (n == 0) {
        eof = true;
        ::shutdown(to, SHUT_WR);  // pass the half-close on
      } else if (!wouldBlock(errno)) {
        return false;
      }
    }
    while (pending()) {
      ssize_t n = ::send(to, buf.data() + begin, end - begin, MSG_NOSIGNAL);
      if (n >= 0) {
        begin += static_cast<size_t>(n);
      } else if (wouldBlock(errno)) {
        break;
      } else {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

TcpRelay::TcpRelay(std::string targetHost, uint16_t targetPort)
    : targetHost_(std::move(targetHost)), targetPort_(targetPort) {}

std::unique_ptr<TcpRelay> TcpRelay::start(std::string targetHost, uint16_t targetPort) {
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!loopbackAddress(targetHost, targetPort, addr, len)) {
    ADD_FAILURE() << "TcpRelay: the target must be a loopback IP literal, not '" << targetHost << "'";
    return nullptr;
  }
  std::unique_ptr<TcpRelay> relay(new TcpRelay(std::move(targetHost), targetPort));
  std::lock_guard lock(relay->listenMu_);
  if (!relay->listen()) return nullptr;
  return relay;
}

TcpRelay::~TcpRelay() {
  stopListening();
  // No accept thread is left to add connections, so the list can be taken whole.
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      c->sever = true;
      notify(c->wake);
    }
    all.swap(conns_);
  }
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
  }
}

bool TcpRelay::listen() {
  auto fail = [](const char* step, int err) {
    ADD_FAILURE() << "TcpRelay: " << step << " failed: " << errnoText(err);
    return false;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  socklen_t len = sizeof addr;
  int on = 1;
  // SO_REUSEADDR lets a resume bind the port while connections accepted on it are still open.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(port_ == 0 ? "listening on 127.0.0.1" : "listening again on 127.0.0.1", err);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return fail("eventfd", err);
  }
  if (port_ == 0) port_ = ntohs(addr.sin_port);  // written once, before port() can be called
  listener_.fd = fd;
  listener_.wake = wake;
  listener_.thread = std::thread([this, fd, wake] { acceptLoop(fd, wake); });
  return true;
}

void TcpRelay::stopListening() {
  std::lock_guard lock(listenMu_);
  if (listener_.fd < 0) return;
  notify(listener_.wake);
  listener_.thread.join();
  ::close(listener_.fd);
  ::close(listener_.wake);
  listener_ = Listener{};
}

bool TcpRelay::resumeListening() {
  std::lock_guard lock(listenMu_);
  return listener_.fd >= 0 || listen();
}

void TcpRelay::acceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{.fd = wakeFd, .events = POLLIN, .revents = 0}, {.fd = listenFd, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "TcpRelay: poll on the listening socket failed: " << errnoText(errno);
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The dialer gave up before we got to it: not our problem.
      if (wouldBlock(errno) || errno == ECONNABORTED) continue;
      ADD_FAILURE() << "TcpRelay: accept failed: " << errnoText(errno);
      return;
    }
    adopt(fd);
    reapFinished();
  }
}

void TcpRelay::adopt(int clientFd) {
  auto owned = std::make_unique<Connection>();
  owned->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (owned->wake < 0) {
    int err = errno;
    resetAndClose(clientFd);
    ADD_FAILURE() << "TcpRelay: eventfd failed: " << errnoText(err);
    return;
  }
  owned->client = clientFd;
  std::string threadError;
  {
    std::lock_guard lock(mu_);
    auto& c = *owned;
    c.held = blackHole_;
    c.seenEpoch = epoch_;
    ++accepted_;
    conns_.push_back(std::move(owned));
    try {
      c.thread = std::thread([this, &c] { serve(c); });
    } catch (const std::system_error& e) {
      resetAndClose(c.client);
      c.finished = true;
      threadError = e.what();
    }
  }
  if (!threadError.empty()) ADD_FAILURE() << "TcpRelay: cannot start a connection thread: " << threadError;
}

void TcpRelay::reapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if ((*it)->finished) done.splice(done.end(), conns_, it);
      it = next;
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();  // it has returned or is returning
  }
}

TcpRelay::State TcpRelay::state(Connection& c) {
  // Drain before reading the flags: a change made after this read writes the eventfd again, so
  // the next poll wakes up for it.
  drain(c.wake);
  std::lock_guard lock(mu_);
  if (c.seenEpoch != epoch_) {
    c.seenEpoch = epoch_;
    cv_.notify_all();
  }
  return {.cut = c.sever, .paused = frozen_ || c.held};
}

void TcpRelay::serve(Connection& c) {
  int upstream = -1;
  if (relay(c, upstream) == Outcome::Clean) {
    ::close(c.client);
  } else {
    resetAndClose(c.client);
  }
  if (upstream >= 0) {
    ::shutdown(upstream, SHUT_RDWR);
    ::close(upstream);
  }
  std::lock_guard lock(mu_);
  c.finished = true;
  cv_.notify_all();
}

bool TcpRelay::dialTarget(Connection& c, int& upstream) {
  sockaddr_storage addr;
  socklen_t len = 0;
  loopbackAddress(targetHost_, targetPort_, addr, len);  // checked by start()
  upstream = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (upstream < 0) return false;
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // Non-blocking, so that a sever or the destructor is not stuck behind a slow dial.
  for (;;) {
    if (state(c).cut) return false;
    pollfd fds[2] = {{.fd = c.wake, .events = POLLIN, .revents = 0}, {.fd = upstream, .events = POLLOUT, .revents = 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents != 0) break;
  }
  int err = 0;
  socklen_t errLen = sizeof err;
  return ::getsockopt(upstream, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
}

TcpRelay::Outcome TcpRelay::relay(Connection& c, int& upstream) {
  for (;;) {
    auto s = state(c);
    if (s.cut) return Outcome::Cut;
    if (!s.paused) break;
    waitForWake(c.wake);
  }
  if (!dialTarget(c, upstream)) return Outcome::Cut;

  Direction up{.from = c.client, .to = upstream};
  Direction down{.from = upstream, .to = c.client};
  for (;;) {
    // Bytes move only right after a look at the flags, so once setFrozen(true) has seen every
    // connection acknowledge its epoch, none moves any more.
    auto s = state(c);
    if (s.cut) return Outcome::Cut;
    if (s.paused) {
      waitForWake(c.wake);
      continue;
    }
    if (!up.pump() || !down.pump()) return Outcome::Cut;
    if (up.done() && down.done()) break;

    short clientEvents = (up.wantsRead() ? POLLIN : 0) | (down.pending() ? POLLOUT : 0);
    short upstreamEvents = (down.wantsRead() ? POLLIN : 0) | (up.pending() ? POLLOUT : 0);
    // An fd with nothing to wait for is left out: its POLLHUP would otherwise spin the loop.
    pollfd fds[3] = {{.fd = c.wake, .events = POLLIN, .revents = 0},
                     {.fd = clientEvents != 0 ? c.client : -1, .events = clientEvents, .revents = 0},
                     {.fd = upstreamEvents != 0 ? upstream : -1, .events = upstreamEvents, .revents = 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return Outcome::Cut;
  }
  return Outcome::Clean;
}

void TcpRelay::severAll() {
  {
    std::unique_lock lock(mu_);
    for (auto& c : conns_) {
      if (c->finished) continue;
      c->sever = true;
      notify(c->wake);
    }
    cv_.wait(lock, [&] { return std::ranges::all_of(conns_, [](const auto& c) { return !c->sever || c->finished; }); });
  }
  reapFinished();
}

void TcpRelay::setBlackHole(bool on) {
  std::lock_guard lock(mu_);
  blackHole_ = on;
  if (on) return;
  for (auto& c : conns_) {
    if (!c->held) continue;
    c->held = false;
    notify(c->wake);
  }
}

void TcpRelay::setFrozen(bool on) {
  std::unique_lock lock(mu_);
  frozen_ = on;
  uint64_t epoch = ++epoch_;
  for (auto& c : conns_) {
    if (!c->finished) notify(c->wake);
  }
  if (!on) return;
  cv_.wait(lock, [&] {
    return std::ranges::all_of(conns_, [&](const auto& c) { return c->finished || c->seenEpoch >= epoch; });
  });
}

size_t TcpRelay::acceptedCount() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

size_t TcpRelay::activeCount() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::ranges::count_if(conns_, [](const auto& c) { return !c->finished; }));
}

}  // namespace keldaro::test

#include "delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace keldaro::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken by one read: big enough that line rate costs few wake-ups.
constexpr size_t kReadSize = 256 * 1024;

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// One read's bytes and when they may go on. An empty chunk with `end` set carries the sender's
// half close.
struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;
  bool end = false;
};

// One direction of a connection: a reader thread stamps and queues, a writer thread sends each
// chunk when it is due. The fds belong to the Connection.
struct Pipe {
  int from = -1;
  int to = -1;
  std::mutex mu;
  std::condition_variable cv;  // a chunk queued, bytes sent, or stop set
  std::deque<Chunk> queue;     // guarded by mu, in due order
  size_t held = 0;             // guarded by mu: bytes in queue
  bool stop = false;           // guarded by mu

  void halt() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  }
};

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

struct DelayProxy::Connection {
  int client = -1;
  int target = -1;
  Pipe up;    // client to target
  Pipe down;  // target to client
  std::atomic<int> running{0};  // threads not yet returned; reaped at 0

  // Any failure ends both directions: the sockets' shutdown wakes reads and sends blocked on
  // them. The fds stay open until the threads are joined, so no thread meets a reused fd.
  void abort() {
    up.halt();
    down.halt();
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(target, SHUT_RDWR);
  }

  void readLoop(Pipe& p, Clock::duration delay, size_t maxInFlight) {
    std::vector<char> buf(kReadSize);
    for (;;) {
      size_t room;
      {
        std::unique_lock lock(p.mu);
        p.cv.wait(lock, [&] { return p.stop || p.held < maxInFlight; });
        if (p.stop) return;
        room = std::min(kReadSize, maxInFlight - p.held);
      }
      ssize_t n = ::recv(p.from, buf.data(), room, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        abort();
        return;
      }
      // Copied to its own size: a queue of small chunks must not hold a full buffer each.
      Chunk c{.due = Clock::now() + delay, .bytes = std::vector<char>(buf.data(), buf.data() + n), .end = n == 0};
      {
        std::lock_guard lock(p.mu);
        p.held += c.bytes.size();
        p.queue.push_back(std::move(c));
      }
      p.cv.notify_all();
      if (n == 0) return;
    }
  }

  void writeLoop(Pipe& p) {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lock(p.mu);
        p.cv.wait(lock, [&] { return p.stop || !p.queue.empty(); });
        if (p.stop) return;
        // Only this thread pops, so the front stays while the lock is released in the wait.
        auto due = p.queue.front().due;
        if (p.cv.wait_until(lock, due, [&] { return p.stop; })) return;
        c = std::move(p.queue.front());
        p.queue.pop_front();
      }
      if (c.end) {
        ::shutdown(p.to, SHUT_WR);
        return;
      }
      if (!sendAll(p.to, c.bytes.data(), c.bytes.size())) {
        abort();
        return;
      }
      {
        std::lock_guard lock(p.mu);
        p.held -= c.bytes.size();
      }
      p.cv.notify_all();
    }
  }

  ~Connection() {
    abort();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    ::close(client);
    ::close(target);
  }

  // Last, so that they are joined (in the destructor) before the pipes they use go.
  std::thread threads[4];
};

DelayProxy::DelayProxy(Options options) : options_(std::move(options)) {}

Result<std::unique_ptr<DelayProxy>> DelayProxy::start(Options options) {
  sockaddr_in target{};
  if (::inet_pton(AF_INET, options.targetHost.c_str(), &target.sin_addr) != 1 ||
      (ntohl(target.sin_addr.s_addr) >> 24) != 127) {
    return fail(fmt::format("delay proxy: target {} is not an IPv4 loopback address", options.targetHost),
                ErrorKind::InvalidArgument);
  }
  if (options.maxInFlight == 0) return fail("delay proxy: maxInFlight must be positive", ErrorKind::InvalidArgument);

  std::unique_ptr<DelayProxy> proxy(new DelayProxy(std::move(options)));
  proxy->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (proxy->listenFd_ < 0) return fail("delay proxy: socket: " + errnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(proxy->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(proxy->listenFd_, 64) != 0 ||
      ::getsockname(proxy->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("delay proxy: listen on 127.0.0.1: " + errnoText(errno));
  }
  proxy->port_ = ntohs(addr.sin_port);
  proxy->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (proxy->wakeFd_ < 0) return fail("delay proxy: eventfd: " + errnoText(errno));
  proxy->acceptThread_ = std::thread([p = proxy.get()] { p->acceptLoop(); });
  return proxy;
}

DelayProxy::~DelayProxy() {
  if (acceptThread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);  // fails only on a saturated count
    acceptThread_.join();
  }
  conns_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void DelayProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{.fd = listenFd_, .events = POLLIN, .revents = 0},
                     {.fd = wakeFd_, .events = POLLIN, .revents = 0}};
    // The time-out only bounds how long finished connections wait to be reaped.
    int ready = ::poll(fds, 2, 250);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "delay proxy: poll: %s\n", errnoText(errno).c_str());
      return;
    }
    if (fds[1].revents) return;
    reapFinished();
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the dialler may have gone already
    adopt(fd);
  }
}

void DelayProxy::adopt(int clientFd) {
  int targetFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.targetPort);
  ::inet_pton(AF_INET, options_.targetHost.c_str(), &addr.sin_addr);  // checked by start()
  if (targetFd < 0 || ::connect(targetFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "delay proxy: dial %s:%u: %s\n", options_.targetHost.c_str(), options_.targetPort,
                 errnoText(errno).c_str());
    if (targetFd >= 0) ::close(targetFd);
    // A reset, so the client fails at once instead of reading an orderly end.
    linger hard{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(clientFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(clientFd);
    return;
  }
  // The proxy's own delay is the only one wanted: Nagle would add its own on small writes.
  setNoDelay(clientFd);
  setNoDelay(targetFd);

  auto c = std::make_unique<Connection>();
  c->client = clientFd;
  c->target = targetFd;
  c->up.from = c->down.to = clientFd;
  c->up.to = c->down.from = targetFd;
  auto delay = std::chrono::duration_cast<Clock::duration>(options_.oneWayDelay);
  size_t max = options_.maxInFlight;
  Connection* raw = c.get();
  auto counted = [raw](std::function<void()> body) {
    return [raw, body = std::move(body)] {
      body();
      raw->running.fetch_sub(1);
    };
  };
  raw->running = 4;
  raw->threads[0] = std::thread(counted([raw, delay, max] { raw->readLoop(raw->up, delay, max); }));
  raw->threads[1] = std::thread(counted([raw] { raw->writeLoop(raw->up); }));
  raw->threads[2] = std::thread(counted([raw, delay, max] { raw->readLoop(raw->down, delay, max); }));
  raw->threads[3] = std::thread(counted([raw] { raw->writeLoop(raw->down); }));
  conns_.push_back(std::move(c));
}

void DelayProxy::reapFinished() {
  conns_.remove_if([](const std::unique_ptr<Connection>& c) { return c->running.load() == 0; });
}

}  // namespace keldaro::bench

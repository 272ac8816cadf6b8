/*
 * Uses the binding of an abstract socket name as the single-instance test, since the kernel lets
 * only one socket hold it. The process that binds it passes the listening socket to an
 * InstanceLock, whose thread accepts connections, reads one request line from each and calls the
 * raise callback. A later start finds the name in use and can send that line through
 * activateWindow. An eventfd wakes the thread so that the destructor can join it.
 */
#include "app/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "utils/thread.h"

namespace keldaro::app {
namespace {

constexpr std::string_view kRaise = "raise ";
constexpr std::size_t kMaxRequest = 512;

// An abstract socket address: no file, gone when the holder ends.
sockaddr_un abstractAddress(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  // The name starts at the second byte; the zero left in the first marks the address as abstract.
  std::memcpy(addr.sun_path + 1, name.data(), n);
  // The length is part of an abstract name, so it must count only the bytes used: "app" gives the
  // offset of sun_path plus 4. The whole array would name a different address.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return addr;
}

}  // namespace

class InstanceLock::State {
 public:
  int listenFd = -1;
  int wakeFd = -1;
  std::mutex mu;  // guards callback
  std::function<void(std::string_view)> callback;
  std::thread thread;
};

InstanceLock::InstanceLock(int fd) : state_(std::make_shared<State>()) {
  state_->listenFd = fd;
  state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without it a second start cannot raise this one, which is all it costs.
  auto thread = utils::startThread("single-instance", [this] { serve(); });
  if (thread) {
    state_->thread = std::move(*thread);
  } else {
    spdlog::error("[System] {}", thread.error().message());
  }
}

InstanceLock::~InstanceLock() {
  uint64_t one = 1;
  // Wakes the poll, which has no timeout, so that the join can finish. The descriptors are closed
  // only after it, as the thread polls them until then.
  if (state_->wakeFd >= 0) (void)::write(state_->wakeFd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->listenFd);
  if (state_->wakeFd >= 0) ::close(state_->wakeFd);
}

void InstanceLock::onRaise(std::function<void(std::string_view)> callback) {
  std::lock_guard lock(state_->mu);
  state_->callback = std::move(callback);
}

void InstanceLock::serve() {
  while (true) {
    pollfd fds[2] = {{state_->listenFd, POLLIN, 0}, {state_->wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so stopping wins over a waiting client.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(state_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A later start sends one short line; a silent peer is given little time.
    std::string request;
    char buf[128];
    // The cap is tested before each read, so a request can reach 511 + 128 = 639 bytes.
    while (request.size() < kMaxRequest && request.find('\n') == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      // The 500 ms apply to each wait, not to the whole request. On a timeout, what has arrived is
      // still parsed.
      if (::poll(&p, 1, 500) <= 0) break;
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    ::close(client);
    if (!request.starts_with(kRaise)) continue;
    std::string head = request.substr(kRaise.size());
    if (auto nl = head.find('\n'); nl != std::string::npos) head.resize(nl);
    std::function<void(std::string_view)> callback;
    {
      std::lock_guard lock(state_->mu);
      // Copied so that the callback runs without the mutex and may itself call onRaise.
      callback = state_->callback;
    }
    if (callback) callback(head);
  }
}

Result<SingleInstanceCheck> checkSingleInstance(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  socklen_t len = 0;
  sockaddr_un addr = abstractAddress(name, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return SingleInstanceCheck{.alreadyRunning = true, .lock = nullptr};
    return fail(std::strerror(err));
  }
  if (::listen(fd, 4) != 0) {
    int err = errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  SingleInstanceCheck out;
  out.lock.reset(new InstanceLock(fd));
  return out;
}

void activateWindow(const std::string& name, std::string_view titleHead) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  socklen_t len = 0;
  sockaddr_un addr = abstractAddress(name, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    std::string line = std::string(kRaise) + std::string(titleHead) + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

}  // namespace keldaro::app

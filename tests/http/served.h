#pragma once

// For the server's tests: an HttpServer with chosen options serving a Router on 127.0.0.1, a raw
// client socket for what curl will not send, and the process's thread, descriptor and memory
// counts.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "http/router.h"
#include "support/process_counts.h"
#include "support/wait.h"

namespace keldaro::test {

// Threads of this process named `name` (the server names its own "http-io" and "http-worker").
inline int namedThreads(std::string_view name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name;
  }
  return n;
}

// Serves `setup`'s routes with `options` until destroyed. Routes registered as quick run on the
// I/O threads, as in the program, unless `options` says otherwise.
class Served {
 public:
  explicit Served(const std::function<void(http::Router&)>& setup, http::HttpServerOptions options = {})
      : router_(std::make_unique<http::Router>()) {
    setup(*router_);
    if (!options.quickRequest) {
      options.quickRequest = [r = router_.get()](const http::Request& req) { return r->isQuick(req.method, req.path); };
    }
    const auto ioThreads = static_cast<int>(std::max<std::size_t>(1, options.ioThreads));
    server_ = std::make_unique<http::HttpServer>([r = router_.get()](http::Context& ctx) { r->serve(ctx); },
                                                 std::move(options));
    auto listening = server_->listen("127.0.0.1:0");
    if (!listening) {
      ADD_FAILURE() << "cannot listen: " << listening.error().message();
      return;
    }
    serving_ = std::thread([s = server_.get()] { (void)s->serve(); });
    // Once every I/O thread runs, a test's counts of threads and memory see only what it does.
    if (!test::waitUntil([&] { return namedThreads("http-io") >= ioThreads; })) {
      ADD_FAILURE() << "the server's I/O threads did not start";
    }
  }
  ~Served() {
    server_->close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  uint16_t port() const { return server_->port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  http::HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
};

// One TCP connection to 127.0.0.1:port, used blocking with bounded waits.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  // Sends all of `data`; false iff the connection failed or `timeout` passed without progress.
  bool send(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    }
    return true;
  }

  // Reads what arrives within `timeout` of the last byte; stops at the server's close.
  // closed() then tells whether it closed.
  std::string read(std::chrono::milliseconds timeout = std::chrono::seconds(5), std::size_t max = SIZE_MAX) {
    std::string out;
    char buf[64 * 1024];
    while (out.size() < max) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max - out.size()), MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        closed_ = true;
        break;
      }
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};


// A handler that reads the whole body and answers its size, or the read's error (400).
inline void answerBodySize(http::Context& ctx) {
  char buf[16 * 1024];
  std::size_t total = 0;
  while (true) {
    auto n = ctx.body().read(buf);
    if (!n) return ctx.string(400, n.error().message());
    if (*n == 0) break;
    total += *n;
  }
  ctx.string(200, std::to_string(total));
}

}  // namespace keldaro::test

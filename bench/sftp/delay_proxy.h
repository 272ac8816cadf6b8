#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "utils/result.h"

namespace keldaro::bench {

// A TCP proxy on a free 127.0.0.1 port that forwards every connection it accepts to one loopback
// target and holds each chunk it reads for a fixed one-way delay before passing it on, in both
// directions: a long path without a bandwidth limit, for a kernel without netem. Each chunk is
// stamped when read and written once its time has come, so the delay adds to latency only.
//
// Example:
//   auto proxy = DelayProxy::start({.targetPort = server->port(), .oneWayDelay = 10ms});
//   connect("127.0.0.1", (*proxy)->port(), ...);  // a 20 ms round trip on top of loopback's
//
// Bytes held per direction are bounded by Options::maxInFlight: past it the proxy stops reading
// that side, and TCP's own flow control holds the sender back, as a full router queue would.
// A half close is passed on after the same delay; an error on either side resets both.
//
// Thread safety: port() may be called from any thread. The proxy runs one accept thread and two
// threads per direction of each connection; the destructor stops and joins them all, never
// waiting on the peers.
class DelayProxy {
 public:
  struct Options {
    std::string targetHost = "127.0.0.1";  // an IPv4 loopback literal
    uint16_t targetPort = 0;
    std::chrono::microseconds oneWayDelay{10'000};
    size_t maxInFlight = size_t{64} << 20;  // bytes held per direction of a connection
  };

  [[nodiscard]] static Result<std::unique_ptr<DelayProxy>> start(Options options);

  // Stops listening, shuts every relayed socket down and joins every thread.
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const { return port_; }  // constant once start() has returned

 private:
  struct Connection;

  explicit DelayProxy(Options options);
  void acceptLoop();
  void adopt(int clientFd);
  void reapFinished();

  const Options options_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that tells the accept thread to return

  // Touched by the accept thread only while it runs, then by the destructor after joining it.
  std::list<std::unique_ptr<Connection>> conns_;

  std::thread acceptThread_;
};

}  // namespace keldaro::bench

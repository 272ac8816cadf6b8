#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/context.h"
#include "utils/result.h"

namespace keldaro::http {

// Both ends of an accepted connection.
struct PeerAddress {
  std::string localIp;
  uint16_t localPort = 0;
  std::string remoteIp;
  uint16_t remotePort = 0;
};

// What the connection rule says of a peer.
enum class Admission {
  Local,        // a client of this machine, run by the server's own user
  Remote,       // a client of another machine: every request must carry the API token
  Refused,      // a client of this machine run by another user
  Unavailable,  // the rule could not be applied (the socket table could not be read)
};

// Half the machine's cores, at least 2 and at most 8: quick requests run on the I/O threads.
std::size_t defaultIoThreads();

struct HttpServerOptions {
  // Threads running socket I/O and quick requests; other handlers run on workers.
  std::size_t ioThreads = defaultIoThreads();
  std::size_t headerLimit = 1 << 20;    // bytes of request head, any one field included; beyond: 431
  // A request body being read, or an answer being written, that moves no byte for this long
  // ends its connection. Never a limit on how long either takes while it moves.
  std::chrono::milliseconds ioTimeout = std::chrono::seconds(60);
  // A kept-alive connection that begins no request for this long is closed.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // Handlers that may wait for body bytes still to come. A request whose body is larger than
  // what is read ahead of it (64 KiB) waits, holding no thread, until one of these ends.
  std::size_t bodyReaders = 64;
  // The cap on a body read whole (Context::setBodyLimit raises it for one request).
  std::size_t bodyLimit = kDefaultBodyLimit;
  // Decides, once per connection when it is accepted and before anything is read from it, whether
  // it is served; runs on an I/O thread, so it must be quick. Refused is answered 403
  // {"message":"local browser required"}, Unavailable 503 {"message":"service unavailable"},
  // and the connection closed. Remote is served with Request::remotePeer set. Null admits every
  // connection as Local.
  std::function<Admission(const PeerAddress&)> admitConnection;
  // True iff the request's handler neither blocks nor waits and writes a small answer (see
  // Router::isQuick). Such a request, once its body is whole, runs on the I/O thread that read
  // it, without a hand-off to a worker: its writes never wait, what the socket does not take at
  // once is held and sent after the handler returns. Runs on an I/O thread, so it must be quick
  // itself. Null: every request runs on a worker.
  std::function<bool(const Request&)> quickRequest;
};

// A plain HTTP/1.1 listener. Each request's handler runs as a blocking function on a worker
// thread of its own (an elastic pool), so a handler may wait for minutes without holding up
// others; only quick requests (`quickRequest`) run on the I/O threads. Waiting for a client costs
// no thread: heads, kept-alive connections between requests, and the first 64 KiB of each body
// are all waited for on the I/O threads, and beyond that at most `bodyReaders` handlers wait on
// bodies at once. A client that stops sending or reading is cut off after `ioTimeout` without
// progress, an idle connection after `idleTimeout`.
//
// Thread safety: listen() and serve() from one thread; shutdown() and close() from any other.
class HttpServer {
 public:
  using RequestHandler = std::function<void(Context&)>;

  HttpServer(RequestHandler handler, HttpServerOptions options = {});
  ~HttpServer();  // closes hard and joins every thread it started
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" ("[::1]:0", "127.0.0.1:9961"); fails at once when the address is in use.
  [[nodiscard]] Result<void> listen(std::string_view address);
  // The bound port, after listen().
  uint16_t port() const;
  // Serves until shutdown() or close(); then fails with ErrorKind::Closed ("http: Server closed").
  [[nodiscard]] Result<void> serve();

  // Stops accepting, drops idle connections and waits for requests in progress until `deadline`.
  // Fails with ErrorKind::Timeout when some were still running. Upgraded sockets are not waited for.
  [[nodiscard]] Result<void> shutdown(std::chrono::steady_clock::time_point deadline);
  // Drops every HTTP connection at once, requests in progress included.
  void close();

 private:
  friend class Conn;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldaro::http

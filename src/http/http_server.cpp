#include "http/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/websocket_accept.h"
#include "http/worker_pool.h"
#include "utils/thread.h"

namespace keldaro::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Bytes of an unread request body we read and drop to keep the connection; beyond, we close.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
// How long a worker waits for the next request of a kept-alive connection before handing the
// connection back to the I/O threads.
constexpr std::chrono::milliseconds kLinger(2);

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// errno texts the way listen errors are usually written: "address already in use".
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

Error transportError(const boost::system::error_code& ec) {
  return Error(ec.message(), ErrorKind::ConnectionGone);
}

std::string simpleAnswer(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text);
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     status, statusText(status), body);
}

std::string httpNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

class Conn;

class HttpServer::Impl {
 public:
  Impl(RequestHandler handler, HttpServerOptions options)
      : handler_(std::move(handler)), options_(options), acceptStrand_(net::make_strand(io_)), acceptor_(acceptStrand_) {}

  RequestHandler handler_;
  HttpServerOptions options_;
  net::io_context io_;
  // The acceptor is touched only on this strand once serving begins (accepts, closes).
  net::strand<net::io_context::executor_type> acceptStrand_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> ioThreads_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  WorkerPool pool_;
  uint16_t port_ = 0;

  // Guards conns_, active_, stopped_ and sockets_. Held only to update or copy them.
  std::mutex mu_;
  std::condition_variable cv_;  // active_ dropped or stopped_ set
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;
  std::vector<std::weak_ptr<WebSocket>> sockets_;
  int active_ = 0;
  int ioRunning_ = 0;
  bool stopped_ = false;
  std::atomic<bool> shuttingDown_{false};

  void doAccept();
  void track(const std::shared_ptr<Conn>& c);
  void untrack(Conn* c);
  void requestStarted() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  void requestEnded() {
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
  }
  void adoptSocket(const std::shared_ptr<WebSocket>& ws) {
    std::lock_guard lock(mu_);
    std::erase_if(sockets_, [](const std::weak_ptr<WebSocket>& w) { return w.expired(); });
    sockets_.push_back(ws);
  }
  void stopServing() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::vector<std::shared_ptr<Conn>> snapshot();
};

// One client connection. Between requests it waits for the next head on an I/O thread; while a
// request runs, the worker thread that runs the handler owns the socket and uses it blocking.
class Conn : public std::enable_shared_from_this<Conn>, public detail::Exchange {
 public:
  Conn(HttpServer::Impl* server, tcp::socket socket)
      : server_(server), socket_(std::move(socket)), fd_(socket_.native_handle()) {}

  ~Conn() { server_->untrack(this); }

  void start() { readHead(); }

  // Drops the connection from any thread: blocked reads and writes fail at once.
  void abort() {
    std::lock_guard lock(fdMu_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  }
  bool idle() const { return idle_.load(); }

  // ---- detail::Exchange, on the worker thread ----
  Result<std::size_t> readBody(std::span<char> buf) override;
  Result<void> writeHead(int status, const Headers& headers, bool chunked) override;
  Result<void> writeBody(std::string_view data, bool chunked) override;
  Result<void> flush() override;
  Result<std::shared_ptr<WebSocket>> upgrade(const Request& request, const WebSocketOptions& options,
                                             const Headers& responseHeaders, int& status) override;
  bool bodyDone() const override { return parser_->is_done(); }

 private:
  using Parser = beast::http::request_parser<beast::http::buffer_body>;

  void readHead();
  void onHead(const boost::system::error_code& ec);
  enum class Next { Ready, Wait, Close };

  void runRequest();
  // Serves the request whose head the parser holds; true iff the connection may go on.
  bool serveOne();
  // A busy client's next request usually follows at once: wait a moment for its head on this
  // thread, saving two thread hops per request.
  Next lingerForHead();
  void closeSocket();
  void writeAndClose(std::string answer);
  Result<void> writeAll(std::string_view a, std::string_view b = {}, std::string_view c = {});
  Result<Request> buildRequest();
  bool admit();

  HttpServer::Impl* server_;  // outlives every connection: its destructor waits for them
  tcp::socket socket_;
  const int fd_;
  std::mutex fdMu_;     // guards closed_ against abort() from other threads
  bool closed_ = false;
  std::atomic<bool> idle_{true};
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool continueSent_ = false;
  bool expectContinue_ = false;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool closeAfter_ = false;
  bool upgraded_ = false;
  std::optional<bool> admitted_;  // decided before the first request
  std::string pendingHead_;  // a head waiting for the first body bytes
};

void Conn::readHead() {
  idle_ = true;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->options_.headerLimit));
  parser_->body_limit(boost::none);
  beast::http::async_read_header(socket_, buffer_, *parser_,
                                 [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                   self->onHead(ec);
                                 });
}

void Conn::onHead(const boost::system::error_code& ec) {
  if (ec) {
    if (ec == beast::http::error::header_limit) {
      writeAndClose(simpleAnswer(431, "Request Header Fields Too Large"));
    } else if (ec != beast::http::error::end_of_stream && ec != net::error::eof &&
               ec != net::error::operation_aborted && ec != net::error::connection_reset &&
               ec != net::error::bad_descriptor && buffer_.size() > 0) {
      writeAndClose(simpleAnswer(400, "Bad Request"));
    } else {
      closeSocket();
      server_->untrack(this);
    }
    return;
  }
  if (server_->shuttingDown_) {
    closeSocket();
    server_->untrack(this);
    return;
  }
  idle_ = false;
  server_->requestStarted();
  server_->pool_.post([self = shared_from_this()] { self->runRequest(); });
}

void Conn::writeAndClose(std::string answer) {
  auto text = std::make_shared<std::string>(std::move(answer));
  net::async_write(socket_, net::buffer(*text), [self = shared_from_this(), text](const boost::system::error_code&, std::size_t) {
    self->closeSocket();
    self->server_->untrack(self.get());
  });
}

void Conn::closeSocket() {
  std::lock_guard lock(fdMu_);
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

bool Conn::admit() {
  const auto& check = server_->options_.admitConnection;
  if (!check) return true;
  PeerAddress peer;
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (ec) return false;
  auto remote = socket_.remote_endpoint(ec);
  if (ec) return false;
  peer.localIp = local.address().to_string();
  peer.localPort = local.port();
  peer.remoteIp = remote.address().to_string();
  peer.remotePort = remote.port();
  Admission a = check(peer);
  return a == Admission::Local || a == Admission::Remote;
}

Result<Request> Conn::buildRequest() {
  const auto& head = parser_->get();
  Request r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  r.versionMajor = head.version() / 10;
  r.versionMinor = head.version() % 10;
  for (const auto& f : head) r.headers.add(f.name_string(), f.value());
  r.host = std::string(head[beast::http::field::host]);
  std::string_view target = r.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    // Absolute form: keep the path part only.
    std::size_t schemeEnd = target.find("://") + 3;
    std::size_t slash = target.find('/', schemeEnd);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  auto decoded = percentDecode(r.rawPath, false);
  if (!decoded || r.rawPath.empty() || (r.rawPath.front() != '/' && r.rawPath != "*")) {
    return fail("invalid request target", ErrorKind::InvalidArgument);
  }
  r.path = std::move(*decoded);
  if (auto len = parser_->content_length()) r.contentLength = *len;
  boost::system::error_code ec;
  auto peer = socket_.remote_endpoint(ec);
  if (!ec) {
    r.remoteIp = peer.address().to_string();
    r.remotePort = peer.port();
  }
  return r;
}

void Conn::runRequest() {
  while (true) {
    bool keep = serveOne();
    if (upgraded_) {
      server_->requestEnded();
      return;
    }
    if (keep && !server_->shuttingDown_) {
      Next next = lingerForHead();
      if (next == Next::Ready) continue;
      if (next == Next::Wait) {
        readHead();
        server_->requestEnded();
        return;
      }
    }
    closeSocket();
    server_->untrack(this);
    server_->requestEnded();
    return;
  }
}

Conn::Next Conn::lingerForHead() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->options_.headerLimit));
  parser_->body_limit(boost::none);
  auto deadline = std::chrono::steady_clock::now() + kLinger;
  while (true) {
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::exception&) {
        ec = beast::http::error::header_limit;  // one field too large to store
      }
      buffer_.consume(used);
      if (ec && ec != beast::http::error::need_more) {
        (void)writeAll(ec == beast::http::error::header_limit ? simpleAnswer(431, "Request Header Fields Too Large")
                                                             : simpleAnswer(400, "Bad Request"));
        return Next::Close;
      }
      if (parser_->is_header_done()) return Next::Ready;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Next::Wait;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Next::Wait;
    auto room = buffer_.prepare(64 * 1024);
    ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return Next::Close;
    }
  }
}

bool Conn::serveOne() {
  const auto& head = parser_->get();
  keepAlive_ = head.keep_alive();
  http10_ = head.version() < 11;
  expectContinue_ = beast::iequals(head[beast::http::field::expect], "100-continue");
  continueSent_ = false;
  closeAfter_ = false;

  bool keep = false;
  if (!admitted_) admitted_ = admit();
  if (!*admitted_) {
    std::string body = R"({"message":"local browser required"})";
    (void)writeAll(fmt::format("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\n"
                               "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                               body.size(), body));
    return false;
  }
  auto request = buildRequest();
  if (!request) {
    (void)writeAll(simpleAnswer(400, "Bad Request"));
  } else if (!http10_ && request->host.empty() && !request->headers.has("Host")) {
    (void)writeAll(simpleAnswer(400, "Bad Request: missing required Host header"));
  } else {
    bool upgraded = false;
    {
      Context ctx(*request, *this);
      try {
        server_->handler_(ctx);
      } catch (const std::exception& e) {
        spdlog::error("[Server] handler failed: {}", e.what());
        if (!ctx.written()) {
          ctx.setStatus(500);
          closeAfter_ = true;
        }
      }
      // After an upgrade attempt the socket belongs to the WebSocket side, which also answered a
      // refusal and closed it: nothing more may touch it here.
      upgraded = upgraded_;
      if (!upgraded) {
        auto finished = ctx.finish();
        keep = finished.has_value() && keepAlive_ && !closeAfter_;
        // Keep the connection only when what is left of the body is small enough to drop.
        if (keep && !parser_->is_done()) {
          std::array<char, 16 * 1024> sink;
          std::size_t drained = 0;
          continueSent_ = true;  // never invite a body we only want to drop
          while (!parser_->is_done() && drained <= kMaxDrainBytes) {
            auto n = readBody(sink);
            if (!n || *n == 0) break;
            drained += *n;
          }
          keep = parser_->is_done();
        }
      }
    }
    if (upgraded) {
      server_->untrack(this);
      return false;
    }
  }
  return keep;
}

Result<void> Conn::writeAll(std::string_view a, std::string_view b, std::string_view c) {
  std::array<net::const_buffer, 3> bufs{net::buffer(a.data(), a.size()), net::buffer(b.data(), b.size()),
                                        net::buffer(c.data(), c.size())};
  boost::system::error_code ec;
  net::write(socket_, bufs, ec);
  if (ec) return fail(transportError(ec));
  return {};
}

Result<std::size_t> Conn::readBody(std::span<char> buf) {
  if (parser_->is_done() || buf.empty()) return std::size_t{0};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (auto r = writeAll("HTTP/1.1 100 Continue\r\n\r\n"); !r) return fail(r.error());
  }
  while (true) {
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    boost::system::error_code ec;
    try {
      beast::http::read_some(socket_, buffer_, *parser_, ec);
    } catch (const std::exception&) {
      // A trailer field too large for Beast's header storage.
      ec = beast::http::error::header_limit;
    }
    if (ec == beast::http::error::need_buffer) ec = {};
    std::size_t n = buf.size() - parser_->get().body().size;
    if (ec) {
      closeAfter_ = true;
      if (ec == beast::http::error::partial_message || ec == net::error::eof ||
          ec == beast::http::error::end_of_stream) {
        return fail("unexpected EOF", ErrorKind::ConnectionGone);
      }
      return fail(transportError(ec));
    }
    if (n > 0 || parser_->is_done()) return n;
  }
}

Result<void> Conn::writeHead(int status, const Headers& headers, bool chunked) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, statusText(status));
  bool hasDate = false;
  for (const auto& [name, value] : headers.all()) {
    if (equalsIgnoreCase(name, "Date")) hasDate = true;
    if (equalsIgnoreCase(name, "Connection") && equalsIgnoreCase(value, "close")) closeAfter_ = true;
    head += canonicalHeaderName(name);
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!hasDate) head += "Date: " + httpNow() + "\r\n";
  if (chunked) {
    if (http10_) {
      // HTTP/1.0 has no chunks: the body ends with the connection.
      closeAfter_ = true;
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
  }
  // The client promised a body it has not sent: we will not read it, so the connection ends.
  if (expectContinue_ && !continueSent_ && !parser_->is_done()) closeAfter_ = true;
  if ((!keepAlive_ || closeAfter_ || server_->shuttingDown_) && !headers.has("Connection")) {
    head += "Connection: close\r\n";
    closeAfter_ = true;
  }
  head += "\r\n";
  pendingHead_ = std::move(head);
  return {};
}

Result<void> Conn::flush() {
  if (pendingHead_.empty()) return {};
  std::string head = std::move(pendingHead_);
  pendingHead_.clear();
  return writeAll(head);
}

Result<void> Conn::writeBody(std::string_view data, bool chunked) {
  std::string head = std::move(pendingHead_);
  pendingHead_.clear();
  if (!chunked || http10_) {
    if (data.empty()) return writeAll(head);
    return writeAll(head, data);
  }
  if (data.empty()) return writeAll(head + "0\r\n\r\n");
  head += fmt::format("{:x}\r\n", data.size());
  return writeAll(head, data, "\r\n");
}

Result<std::shared_ptr<WebSocket>> Conn::upgrade(const Request& request, const WebSocketOptions& options,
                                                 const Headers& responseHeaders, int& status) {
  {
    // From here the socket belongs to the WebSocket, also when it refuses: abort() and this
    // connection must no longer touch the fd.
    std::lock_guard lock(fdMu_);
    closed_ = true;
  }
  upgraded_ = true;
  server_->untrack(this);
  auto ws = acceptWebSocket(std::move(socket_), std::move(buffer_), parser_->get(), request, options,
                            responseHeaders, status);
  if (ws) server_->adoptSocket(*ws);
  return ws;
}

void HttpServer::Impl::track(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu_);
  conns_.emplace(c.get(), c);
}

void HttpServer::Impl::untrack(Conn* c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

std::vector<std::shared_ptr<Conn>> HttpServer::Impl::snapshot() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Conn>> out;
  for (auto& [p, w] : conns_) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

void HttpServer::Impl::doAccept() {
  // Accepted sockets run on the whole pool, not on the acceptor's strand.
  acceptor_.async_accept(io_, [self = this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      auto timer = std::make_shared<net::steady_timer>(self->acceptStrand_, std::chrono::milliseconds(20));
      timer->async_wait([self, timer](const boost::system::error_code&) {
        if (self->acceptor_.is_open()) self->doAccept();
      });
      return;
    }
    setCloexec(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(self, std::move(socket));
    self->track(conn);
    conn->start();
    self->doAccept();
  });
}

HttpServer::HttpServer(RequestHandler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {
  static std::once_flag once;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The log's registry is made on first use; make it here, before any worker thread logs.
    (void)spdlog::default_logger();
  });
}

HttpServer::~HttpServer() {
  impl_->shuttingDown_ = true;
  close();
  {
    // Sockets still held by handlers: drop them so blocked reads return and handlers end.
    std::vector<std::shared_ptr<WebSocket>> sockets;
    {
      std::lock_guard lock(impl_->mu_);
      for (auto& w : impl_->sockets_) {
        if (auto s = w.lock()) sockets.push_back(std::move(s));
      }
    }
    for (auto& s : sockets) s->closeNow();
  }
  impl_->pool_.stop();
  // Every socket is closed, so the I/O threads run out of work soon; stop them if they do not.
  impl_->work_.reset();
  {
    std::unique_lock lock(impl_->mu_);
    impl_->cv_.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->ioRunning_ == 0; });
  }
  impl_->io_.stop();
  for (auto& t : impl_->ioThreads_) t.join();
  impl_->stopServing();
}

Result<void> HttpServer::listen(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("listen tcp {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  std::string portText(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(portText, &used);
    if (used != portText.size() || port > 65535) throw std::out_of_range("port");
  } catch (...) {
    return fail(fmt::format("listen tcp {}: invalid port", address));
  }
  boost::system::error_code ec;
  net::ip::address ip;
  if (host.empty()) {
    ip = net::ip::address_v6::any();
  } else {
    ip = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(impl_->io_);
      auto results = resolver.resolve(host, portText, ec);
      if (ec || results.empty()) return fail(fmt::format("listen tcp {}: lookup {}: no such host", address, host));
      ip = results.begin()->endpoint().address();
      ec.clear();
    }
  }
  tcp::endpoint endpoint(ip, static_cast<uint16_t>(port));
  auto& acc = impl_->acceptor_;
  acc.open(endpoint.protocol(), ec);
  if (!ec) setCloexec(acc.native_handle());
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
    return fail(fmt::format("listen tcp {}: bind: {}", address, lowerFirst(std::strerror(ec.value()))));
  }
  impl_->port_ = acc.local_endpoint().port();
  return {};
}

uint16_t HttpServer::port() const { return impl_->port_; }

Result<void> HttpServer::serve() {
  if (!impl_->acceptor_.is_open() || impl_->shuttingDown_) return fail("http: Server closed", ErrorKind::Closed);
  impl_->work_.emplace(net::make_work_guard(impl_->io_));
  net::post(impl_->acceptStrand_, [impl = impl_.get()] { impl->doAccept(); });
  for (std::size_t i = 0; i < std::max<std::size_t>(1, impl_->options_.ioThreads); ++i) {
    {
      std::lock_guard lock(impl_->mu_);
      ++impl_->ioRunning_;
    }
    auto leave = [impl = impl_.get()] {
      std::lock_guard lock(impl->mu_);
      --impl->ioRunning_;
      impl->cv_.notify_all();
    };
    auto thread = utils::startThread("http-io", [impl = impl_.get(), leave] {
      struct Leave {
        decltype(leave) fn;
        ~Leave() { fn(); }
      } onExit{leave};
      while (true) {
        try {
          impl->io_.run();
          break;
        } catch (const std::exception& e) {
          // Beast throws from inside its parser for a single header field over 64 KiB; that
          // connection is dropped with the operation, the others go on.
          spdlog::debug("[Server] connection dropped: {}", e.what());
        }
      }
    });
    if (!thread) {
      leave();
      spdlog::error("[Server] {}", thread.error().message());
      continue;  // fewer I/O threads still serve
    }
    impl_->ioThreads_.push_back(std::move(*thread));
  }
  if (impl_->ioThreads_.empty()) {
    impl_->work_.reset();
    return fail("http: no I/O thread could be started");
  }
  std::unique_lock lock(impl_->mu_);
  impl_->cv_.wait(lock, [&] { return impl_->stopped_; });
  return fail("http: Server closed", ErrorKind::Closed);
}

Result<void> HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  impl_->shuttingDown_ = true;
  net::post(impl_->acceptStrand_, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor_.close(ignored);
  });
  for (auto& c : impl_->snapshot()) {
    if (c->idle()) c->abort();
  }
  std::unique_lock lock(impl_->mu_);
  bool drained = impl_->cv_.wait_until(lock, deadline, [&] { return impl_->active_ == 0; });
  impl_->stopped_ = true;
  impl_->cv_.notify_all();
  if (!drained) return fail("context deadline exceeded", ErrorKind::Timeout);
  return {};
}

void HttpServer::close() {
  impl_->shuttingDown_ = true;
  net::post(impl_->acceptStrand_, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor_.close(ignored);
  });
  for (auto& c : impl_->snapshot()) c->abort();
  impl_->stopServing();
}

}  // namespace keldaro::http

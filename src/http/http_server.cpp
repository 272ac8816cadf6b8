#include "http/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "http/http_date.h"
#include "http/request_parser.h"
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
// Quick requests one connection may have served on an I/O thread in a row, from what it had
// already sent, before the thread turns to the other connections.
constexpr int kQuickStreak = 16;
// Bytes of a request body read on the I/O threads before its handler gets a thread: a body this
// small is then whole, and a larger one has shown that it is really coming.
constexpr std::size_t kBodyAhead = 64 * 1024;
// Bytes asked of the socket per read.
constexpr std::size_t kReadSize = 64 * 1024;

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
  if (ec == net::error::timed_out) return Error("i/o timeout", ErrorKind::Timeout);
  return Error(ec.message(), ErrorKind::ConnectionGone);
}

std::string simpleAnswer(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text);
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     status, statusText(status), body);
}

std::string jsonAnswer(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\n"
                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, statusText(status), body.size(), body);
}

// Waits until `fd` is ready for `events` (or has hung up); false iff `timeout` passed first.
bool waitReady(int fd, short events, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the read or write that follows reports it
  }
}

// Bytes sent on `fd` that the peer has not acknowledged yet, or -1.
int unacknowledged(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Waits until `fd` takes more bytes (or has hung up); false iff no byte left its send queue for
// `timeout`. The kernel says writable only once a good part of a large send buffer has drained,
// which a client reading at a steady pace can take longer than the time-out to do: the queue
// shrinking counts as progress too.
bool waitWritable(int fd, std::chrono::milliseconds timeout) {
  const auto slice = std::clamp<std::chrono::milliseconds>(timeout / 8, std::chrono::milliseconds(10),
                                                            std::chrono::seconds(1));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int queued = unacknowledged(fd);
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto wait = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (waitReady(fd, POLLOUT, wait)) return true;
    int left = unacknowledged(fd);
    if (left < queued) deadline = std::chrono::steady_clock::now() + timeout;
    queued = left;
  }
}

}  // namespace

std::size_t defaultIoThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

class Conn;

class HttpServer::Impl {
 public:
  Impl(RequestHandler handler, HttpServerOptions options)
      : handler_(std::move(handler)),
        options_(options),
        ios_(makeContexts(std::max<std::size_t>(1, options.ioThreads))),
        acceptStrand_(net::make_strand(*ios_[0])),
        acceptor_(acceptStrand_) {}

  static std::vector<std::unique_ptr<net::io_context>> makeContexts(std::size_t n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::make_unique<net::io_context>(1));
      // The first socket makes the context's reactor and its descriptors: now, not when the
      // first connection arrives, which may be when descriptors have run out.
      tcp::socket reactorMaker(*out.back());
    }
    return out;
  }
  // Connections take the I/O threads in turn.
  net::io_context& nextContext() { return *ios_[nextContext_.fetch_add(1, std::memory_order_relaxed) % ios_.size()]; }

  RequestHandler handler_;
  HttpServerOptions options_;
  // One context per I/O thread: a connection lives on one of them, so its completions never
  // cross threads and no thread waits on another's reactor.
  std::vector<std::unique_ptr<net::io_context>> ios_;
  std::atomic<std::size_t> nextContext_{0};
  // The acceptor is touched only on this strand once serving begins (accepts, closes).
  net::strand<net::io_context::executor_type> acceptStrand_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> ioThreads_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  WorkerPool pool_;
  uint16_t port_ = 0;

  // Guards conns_, stopped_, sockets_, readers_ and readerQueue_. Held only to update or copy
  // them.
  std::mutex mu_;
  std::condition_variable cv_;  // active_ dropped to 0 while shutting down, or stopped_ set
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;
  std::vector<std::weak_ptr<WebSocket>> sockets_;
  // Requests in progress. Not under mu_: every request changes it, and only shutdown() waits for
  // it, so only a request ending while shuttingDown_ is set takes the lock to wake it.
  std::atomic<int> active_{0};
  int ioRunning_ = 0;
  bool stopped_ = false;
  std::size_t readers_ = 0;                          // handlers that may wait on a body
  std::deque<std::shared_ptr<Conn>> readerQueue_;  // requests waiting to become one
  std::atomic<bool> shuttingDown_{false};

  void doAccept();
  void track(const std::shared_ptr<Conn>& c);
  void untrack(Conn* c);
  void requestStarted() { ++active_; }
  void requestEnded() {
    // shutdown() sets shuttingDown_ before it reads active_, both sequentially consistent: either
    // it sees this request gone, or this sees it shutting down and wakes it. The lock keeps the
    // wake-up from falling between its check and its wait.
    if (--active_ == 0 && shuttingDown_) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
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
  enum class Reader { Granted, Queued, Closed };
  // Gives `c` a body reader's place now, or queues it to be handed one (Conn::grantReader) when
  // one frees up; once the server closes, neither.
  Reader acquireReader(std::shared_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    // close() sets shuttingDown_ before it empties the queue under this lock: nothing is queued
    // after that.
    if (shuttingDown_) return Reader::Closed;
    if (readers_ < std::max<std::size_t>(1, options_.bodyReaders)) {
      ++readers_;
      return Reader::Granted;
    }
    readerQueue_.push_back(std::move(c));
    return Reader::Queued;
  }
  // Gives up a reader's place: returns the queued request that takes it over, if any.
  std::shared_ptr<Conn> releaseReader() {
    std::lock_guard lock(mu_);
    if (readerQueue_.empty()) {
      --readers_;
      return nullptr;
    }
    auto next = std::move(readerQueue_.front());
    readerQueue_.pop_front();
    return next;
  }
  std::deque<std::shared_ptr<Conn>> takeReaderQueue() {
    std::lock_guard lock(mu_);
    return std::exchange(readerQueue_, {});
  }
  std::vector<std::shared_ptr<Conn>> snapshot();
};

// One client connection. At any time one party drives it: the I/O threads while it waits for a
// head or the start of a body (asynchronously, under a no-progress timer) and while they run a
// quick request's handler, a queue while its request waits for a body reader's place, or the
// worker thread that runs the handler and uses the socket blocking, each wait bounded by poll().
// A handler run on an I/O thread never waits: its body is whole before it starts, and what the
// socket does not take at once is queued and sent asynchronously after it returns.
class Conn : public std::enable_shared_from_this<Conn>, public detail::Exchange {
 public:
  Conn(HttpServer::Impl* server, net::io_context& io, tcp::socket socket)
      : server_(server),
        io_(io),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        timer_(socket_.get_executor()),
        buffer_(server->options_.headerLimit + kReadSize) {}

  ~Conn() { server_->untrack(this); }

  // Applies the connection rule, then waits for the first head. On an I/O thread.
  void start();

  // Drops the connection from any thread: blocked reads and writes fail at once.
  void abort() {
    std::lock_guard lock(fdMu_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  }
  bool idle() const { return idle_.load(); }
  // Takes over a body reader's place and runs the request.
  void grantReader() {
    holdsReader_ = true;
    dispatch();
  }
  // Ends a request still waiting for a reader's place.
  void dropQueued() { drop(); }

  // ---- detail::Exchange, on the worker thread ----
  Result<std::size_t> readBody(std::span<char> buf) override;
  Result<void> writeHead(int status, const Headers& headers, bool chunked) override;
  Result<void> writeBody(std::string_view data, bool chunked) override;
  Result<void> flush() override;
  Result<std::shared_ptr<WebSocket>> upgrade(const Request& request, const WebSocketOptions& options,
                                             const Headers& responseHeaders, int& status) override;
  bool bodyDone() const override { return parser_->is_done() && aheadPos_ == aheadUsed_; }
  bool waitForClient(std::chrono::milliseconds limit) override {
    // Any readiness counts: a hang-up, an error, or bytes of something new.
    return waitReady(fd_, POLLIN | POLLRDHUP, limit);
  }

 private:
  enum class Head { Ready, NeedMore, TooLarge, Bad };
  // The blocking side of the socket for Beast's synchronous reads, bounded by ioTimeout.
  struct BlockingStream {
    Conn& conn;
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
      return conn.recvSome(*net::buffer_sequence_begin(buffers), ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
      boost::system::error_code ec;
      std::size_t n = read_some(buffers, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  // ---- the I/O side ----
  void readHead();
  void continueHead();
  // Parses what the buffer holds of a head.
  Head parseHead();
  // Goes on with a request whose head is parsed: runs it at once without a body, else reads the
  // body's start here first, or queues for a reader's place.
  void startRequest();
  void readAhead();
  void waitForReader();
  // Runs a request whose head is parsed: here when it is quick, else on a worker.
  void dispatch();
  // Serves a quick request on this I/O thread.
  void serveHere();
  // Sends what a quick request's handler left queued, then goes on as afterQuick() does.
  void sendQueued(bool keep);
  // After a quick request: waits for the next head, or closes.
  void afterQuick(bool keep);
  // Arms the no-progress timer for the one asynchronous step about to start.
  // Reads what the socket has (at most `room` bytes) into buffer_ under a no-progress timer, then
  // runs `next`; an error or the timer drops the connection.
  void readSome(std::chrono::milliseconds limit, std::size_t room, void (Conn::*next)());
  void armTimer(std::chrono::milliseconds timeout);
  void disarmTimer();
  void expire(uint64_t generation);
  void refuse(int status, std::string_view body);
  void writeAndClose(std::string answer);
  // Closes and forgets the connection, ending its request if one was counted.
  void drop();

  // ---- the worker side ----
  void runRequest();
  // Serves the request whose head the parser holds; true iff the connection may go on.
  bool serveOne();
  std::size_t recvSome(net::mutable_buffer buf, boost::system::error_code& ec);
  Result<void> writeAll(std::string_view a, std::string_view b = {}, std::string_view c = {});
  Result<Request> buildRequest();
  void releaseReader();

  void closeSocket();
  void newParser();
  void beginRequest() {
    counted_ = true;
    server_->requestStarted();
  }
  void endRequest() {
    if (!counted_) return;
    counted_ = false;
    server_->requestEnded();
  }

  HttpServer::Impl* server_;  // outlives every connection: its destructor waits for them
  net::io_context& io_;  // the context of the I/O thread this connection lives on
  tcp::socket socket_;
  const int fd_;
  // Armed, waited on and cancelled only by the connection's driver; its handler only calls
  // expire(), which is safe from any thread.
  net::steady_timer timer_;
  std::mutex fdMu_;          // guards closed_ and timerGen_ against abort() and expire()
  bool closed_ = false;
  uint64_t timerGen_ = 0;    // the armed timer's number; a stale expiry does nothing
  std::atomic<bool> idle_{true};
  Admission admission_ = Admission::Local;
  beast::flat_buffer buffer_;  // bounded: a head over its limit fails before the buffer fills
  std::optional<RequestParser> parser_;
  // The body's first bytes, read before the handler ran; handed out first by readBody().
  std::unique_ptr<char[]> ahead_;  // kBodyAhead bytes, made for the first body
  std::size_t aheadUsed_ = 0;
  std::size_t aheadPos_ = 0;
  bool holdsReader_ = false;
  bool counted_ = false;  // the request counts in the server's active_
  bool continueSent_ = false;
  bool expectContinue_ = false;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool closeAfter_ = false;
  bool upgraded_ = false;
  std::string pendingHead_;  // a head waiting for the first body bytes
  // The request built by dispatch() on the I/O side, taken by serveOne().
  std::optional<Request> request_;
  // While a quick request's handler runs on an I/O thread: writes never wait, what the socket
  // does not take goes to out_.
  bool here_ = false;
  std::string out_;
  std::size_t outSent_ = 0;
  int quickStreak_ = 0;  // quick requests served in a row without waiting for the socket
};

void Conn::start() {
  if (const auto& check = server_->options_.admitConnection) {
    boost::system::error_code ec1, ec2;
    auto local = socket_.local_endpoint(ec1);
    auto remote = socket_.remote_endpoint(ec2);
    if (ec1 || ec2) {
      drop();  // the client has gone already
      return;
    }
    PeerAddress peer{local.address().to_string(), local.port(), remote.address().to_string(), remote.port()};
    admission_ = check(peer);
    if (admission_ == Admission::Refused) {
      refuse(403, R"({"message":"local browser required"})");
      return;
    }
    if (admission_ == Admission::Unavailable) {
      refuse(503, R"({"message":"service unavailable"})");
      return;
    }
  }
  readHead();
}

void Conn::refuse(int status, std::string_view body) {
  // Nothing is read: the answer goes out before the request, and a fresh socket's send buffer
  // takes it whole, so a peer that reads nothing cannot keep the connection.
  std::string answer = jsonAnswer(status, body);
  (void)::send(fd_, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  drop();
}

void Conn::newParser() {
  parser_.emplace(static_cast<std::uint32_t>(server_->options_.headerLimit));
  aheadUsed_ = 0;
  aheadPos_ = 0;
}

void Conn::readHead() {
  idle_ = true;
  newParser();
  continueHead();
}

void Conn::continueHead() {
  switch (parseHead()) {
    case Head::Ready:
      startRequest();
      return;
    case Head::TooLarge:
      writeAndClose(simpleAnswer(431, "Request Header Fields Too Large"));
      return;
    case Head::Bad:
      writeAndClose(simpleAnswer(400, "Bad Request"));
      return;
    case Head::NeedMore:
      break;
  }
  // Before the first byte of a request the connection is idle; after it, the head must keep coming.
  readSome(buffer_.size() == 0 ? server_->options_.idleTimeout : server_->options_.ioTimeout,
           std::min(kReadSize, buffer_.max_size() - buffer_.size()), &Conn::continueHead);
}

void Conn::readSome(std::chrono::milliseconds limit, std::size_t room, void (Conn::*next)()) {
  armTimer(limit);
  socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this(), next](const boost::system::error_code& ec,
                                                                                      std::size_t n) {
    self->disarmTimer();
    if (ec) {
      self->drop();
      return;
    }
    self->quickStreak_ = 0;
    self->buffer_.commit(n);
    ((*self).*next)();
  });
}

Conn::Head Conn::parseHead() {
  while (buffer_.size() > 0) {
    boost::system::error_code ec;
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == beast::http::error::need_more) break;
    if (ec) return ec == beast::http::error::header_limit ? Head::TooLarge : Head::Bad;
    if (parser_->is_header_done()) return Head::Ready;
    if (used == 0) break;
  }
  // The buffer holds more than the head limit, so the parser refuses an overlong head before
  // the buffer is full.
  return buffer_.size() < buffer_.max_size() ? Head::NeedMore : Head::TooLarge;
}

void Conn::startRequest() {
  if (server_->shuttingDown_) {
    drop();
    return;
  }
  idle_ = false;
  beginRequest();
  // From here each put() parses all the body it can, not one piece.
  parser_->eager(true);
  expectContinue_ = beast::iequals(parser_->headers().get("Expect"), "100-continue");
  if (parser_->is_done()) {
    dispatch();
  } else if (expectContinue_) {
    // The client sends nothing before "100 Continue", which only a handler that reads sends.
    waitForReader();
  } else {
    readAhead();
  }
}

void Conn::readAhead() {
  // Not zeroed: a stalled client's pages stay untouched.
  if (!ahead_) ahead_ = std::make_unique_for_overwrite<char[]>(kBodyAhead);
  boost::system::error_code ec;
  if (buffer_.size() > 0) {
    parser_->lendBody(ahead_.get() + aheadUsed_, kBodyAhead - aheadUsed_);
    std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    aheadUsed_ = kBodyAhead - parser_->bodyRoom();
    if (ec == beast::http::error::need_buffer || ec == beast::http::error::need_more) ec = {};
  }
  if (ec) {
    writeAndClose(simpleAnswer(400, "Bad Request"));
    return;
  }
  if (parser_->is_done()) {
    dispatch();
    return;
  }
  if (aheadUsed_ == kBodyAhead) {
    waitForReader();
    return;
  }
  std::size_t room = std::min(kReadSize, buffer_.max_size() - buffer_.size());
  if (room == 0) {
    writeAndClose(simpleAnswer(400, "Bad Request"));
    return;
  }
  readSome(server_->options_.ioTimeout, room, &Conn::readAhead);
}

void Conn::waitForReader() {
  switch (server_->acquireReader(shared_from_this())) {
    case HttpServer::Impl::Reader::Granted:
      grantReader();
      return;
    case HttpServer::Impl::Reader::Queued:
      return;  // the queue owns the connection now: it may already run elsewhere
    case HttpServer::Impl::Reader::Closed:
      drop();
      return;
  }
}

void Conn::dispatch() {
  const auto& quick = server_->options_.quickRequest;
  // Only with the whole body in may a handler run here: a read could wait. A WebSocket handler
  // holds its thread for the socket's life.
  if (quick && parser_->is_done() && !parser_->headers().has("Upgrade") &&
      io_.get_executor().running_in_this_thread()) {
    auto request = buildRequest();
    if (request) {
      bool here = quick(*request);
      request_ = std::move(*request);
      if (here) {
        serveHere();
        return;
      }
    }
  }
  server_->pool_.post([self = shared_from_this()] { self->runRequest(); });
}

void Conn::serveHere() {
  here_ = true;
  bool keep = serveOne();
  here_ = false;
  releaseReader();
  keep = keep && !server_->shuttingDown_;
  if (outSent_ < out_.size()) {
    // Still counted as in progress until it is sent, so shutdown() waits for it.
    sendQueued(keep);
    return;
  }
  endRequest();
  afterQuick(keep);
}

void Conn::sendQueued(bool keep) {
  armTimer(server_->options_.ioTimeout);
  socket_.async_write_some(net::buffer(out_.data() + outSent_, out_.size() - outSent_),
                           [self = shared_from_this(), keep](const boost::system::error_code& ec, std::size_t n) {
                             self->disarmTimer();
                             if (ec) {
                               self->drop();
                               return;
                             }
                             self->outSent_ += n;
                             if (self->outSent_ < self->out_.size()) {
                               self->sendQueued(keep);
                               return;
                             }
                             self->endRequest();
                             self->afterQuick(keep);
                           });
}

void Conn::afterQuick(bool keep) {
  outSent_ = 0;
  // Most answers fit the socket at once; a large one's room is not kept for the connection's life.
  if (out_.capacity() > kReadSize) out_ = std::string();
  out_.clear();
  if (!keep) {
    closeSocket();
    server_->untrack(this);
    return;
  }
  if (++quickStreak_ < kQuickStreak) {
    readHead();
    return;
  }
  // A client that pipelines many quick requests lets the thread's other connections have a turn.
  quickStreak_ = 0;
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->readHead(); });
}

void Conn::armTimer(std::chrono::milliseconds timeout) {
  uint64_t generation;
  {
    std::lock_guard lock(fdMu_);
    generation = ++timerGen_;
  }
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    if (!ec) self->expire(generation);
  });
}

void Conn::disarmTimer() {
  {
    std::lock_guard lock(fdMu_);
    ++timerGen_;
  }
  timer_.cancel();
}

void Conn::expire(uint64_t generation) {
  std::lock_guard lock(fdMu_);
  // The step the timer guarded fails at once and its handler closes the connection.
  if (generation == timerGen_ && !closed_) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::writeAndClose(std::string answer) {
  auto text = std::make_shared<std::string>(std::move(answer));
  armTimer(server_->options_.ioTimeout);
  net::async_write(socket_, net::buffer(*text), [self = shared_from_this(), text](const boost::system::error_code&, std::size_t) {
    self->disarmTimer();
    self->drop();
  });
}

void Conn::drop() {
  closeSocket();
  endRequest();
  server_->untrack(this);
}

void Conn::closeSocket() {
  std::lock_guard lock(fdMu_);
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

Result<Request> Conn::buildRequest() {
  Request r;
  r.method = parser_->method();
  r.target = parser_->target();
  r.versionMajor = parser_->version() / 10;
  r.versionMinor = parser_->version() % 10;
  r.headers = parser_->headers();
  r.host = std::string(r.headers.get("Host"));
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
  r.remotePeer = admission_ == Admission::Remote;
  return r;
}

void Conn::runRequest() {
  while (true) {
    bool keep = serveOne();
    releaseReader();
    endRequest();
    if (upgraded_) return;
    if (!keep || server_->shuttingDown_) {
      closeSocket();
      server_->untrack(this);
      return;
    }
    // A request the client has sent already (pipelined) is served on this thread; for one still
    // to come the I/O threads wait, and this thread is free for other work.
    newParser();
    switch (parseHead()) {
      case Head::Ready:
        if (parser_->is_done()) {
          idle_ = false;
          beginRequest();
          continue;
        }
        // A body may stall: it is read ahead, or waits for a reader's place, like any other.
        startRequest();
        return;
      case Head::TooLarge:
        (void)writeAll(simpleAnswer(431, "Request Header Fields Too Large"));
        break;
      case Head::Bad:
        (void)writeAll(simpleAnswer(400, "Bad Request"));
        break;
      case Head::NeedMore:
        idle_ = true;
        continueHead();
        return;
    }
    closeSocket();
    server_->untrack(this);
    return;
  }
}

bool Conn::serveOne() {
  keepAlive_ = parser_->keep_alive();
  http10_ = parser_->version() < 11;
  expectContinue_ = beast::iequals(parser_->headers().get("Expect"), "100-continue");
  continueSent_ = false;
  closeAfter_ = false;

  bool keep = false;
  Result<Request> request = request_ ? Result<Request>(std::move(*request_)) : buildRequest();
  request_.reset();
  if (!request) {
    (void)writeAll(simpleAnswer(400, "Bad Request"));
  } else if (!http10_ && request->host.empty() && !request->headers.has("Host")) {
    (void)writeAll(simpleAnswer(400, "Bad Request: missing required Host header"));
  } else {
    bool upgraded = false;
    {
      Context ctx(*request, *this);
      ctx.setBodyLimit(server_->options_.bodyLimit);
      try {
        server_->handler_(ctx);
      } catch (const std::exception& e) {
        spdlog::error("[Server] handler failed: {}", e.what());
        if (!ctx.written()) {
          ctx.setStatus(500);
          closeAfter_ = true;
        }
        ctx.failAnswer();
      }
      // After an upgrade attempt the socket belongs to the WebSocket side, which also answered a
      // refusal and closed it: nothing more may touch it here.
      upgraded = upgraded_;
      if (!upgraded) {
        auto finished = ctx.finish();
        keep = finished.has_value() && keepAlive_ && !closeAfter_;
        // Keep the connection only when what is left of the body is small enough to drop.
        if (keep && !bodyDone()) {
          std::array<char, 16 * 1024> sink;
          std::size_t drained = 0;
          continueSent_ = true;  // never invite a body we only want to drop
          while (!bodyDone() && drained <= kMaxDrainBytes) {
            auto n = readBody(sink);
            if (!n || *n == 0) break;
            drained += *n;
          }
          keep = bodyDone();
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

void Conn::releaseReader() {
  if (!holdsReader_) return;
  holdsReader_ = false;
  if (auto next = server_->releaseReader()) next->grantReader();
}

std::size_t Conn::recvSome(net::mutable_buffer buf, boost::system::error_code& ec) {
  ec = {};
  while (true) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = net::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    if (!waitReady(fd_, POLLIN, server_->options_.ioTimeout)) {
      ec = net::error::timed_out;
      return 0;
    }
  }
}

Result<void> Conn::writeAll(std::string_view a, std::string_view b, std::string_view c) {
  std::array<iovec, 3> iov{iovec{const_cast<char*>(a.data()), a.size()}, iovec{const_cast<char*>(b.data()), b.size()},
                           iovec{const_cast<char*>(c.data()), c.size()}};
  std::size_t first = 0;
  while (true) {
    while (first < iov.size() && iov[first].iov_len == 0) ++first;
    if (first == iov.size()) return {};
    // Behind bytes already queued, the rest queues too, in order.
    if (here_ && outSent_ < out_.size()) {
      for (std::size_t i = first; i < iov.size(); ++i) out_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      return {};
    }
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        closeAfter_ = true;
        return fail(transportError(boost::system::error_code(errno, boost::system::system_category())));
      }
      if (here_) {
        // An I/O thread never waits for a client: sendQueued() sends it once the handler is done.
        for (std::size_t i = first; i < iov.size(); ++i) out_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        return {};
      }
      // A client that reads nothing for this long has left, or wants to hold us.
      if (!waitWritable(fd_, server_->options_.ioTimeout)) {
        closeAfter_ = true;
        return fail(transportError(net::error::timed_out));
      }
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    for (std::size_t i = first; i < iov.size() && sent > 0; ++i) {
      std::size_t step = std::min(sent, iov[i].iov_len);
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + step;
      iov[i].iov_len -= step;
      sent -= step;
    }
  }
}

Result<std::size_t> Conn::readBody(std::span<char> buf) {
  if (buf.empty()) return std::size_t{0};
  if (aheadPos_ < aheadUsed_) {
    std::size_t n = std::min(buf.size(), aheadUsed_ - aheadPos_);
    std::memcpy(buf.data(), ahead_.get() + aheadPos_, n);
    aheadPos_ += n;
    return n;
  }
  if (parser_->is_done()) return std::size_t{0};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (auto r = writeAll("HTTP/1.1 100 Continue\r\n\r\n"); !r) return fail(r.error());
  }
  while (true) {
    parser_->lendBody(buf.data(), buf.size());
    boost::system::error_code ec;
    BlockingStream stream{*this};
    beast::http::read_some(stream, buffer_, *parser_, ec);
    if (ec == beast::http::error::need_buffer) ec = {};
    std::size_t n = buf.size() - parser_->bodyRoom();
    if (ec) {
      closeAfter_ = true;
      if (ec == beast::http::error::partial_message || ec == net::error::eof ||
          ec == beast::http::error::end_of_stream) {
        return fail("unexpected EOF", ErrorKind::ConnectionGone);
      }
      return fail(transportError(ec));
    }
    // The whole body is in: the place among the readers is free for another request.
    if (parser_->is_done()) releaseReader();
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
  if (!hasDate) head += "Date: " + httpDate(std::chrono::system_clock::now()) + "\r\n";
  if (chunked) {
    if (http10_) {
      // HTTP/1.0 has no chunks: the body ends with the connection.
      closeAfter_ = true;
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
  }
  // The client promised a body it has not sent: we will not read it, so the connection ends.
  if (expectContinue_ && !continueSent_ && !bodyDone()) closeAfter_ = true;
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
  beast::http::request_header<> head;
  head.method_string(parser_->method());
  head.target(parser_->target());
  head.version(parser_->version());
  {
    // From here the socket belongs to the WebSocket, also when it refuses: abort() and this
    // connection must no longer touch the fd.
    std::lock_guard lock(fdMu_);
    closed_ = true;
  }
  upgraded_ = true;
  server_->untrack(this);
  auto ws = acceptWebSocket(std::move(socket_), std::move(buffer_), head, request, options, responseHeaders, status);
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
  net::io_context& io = nextContext();
  acceptor_.async_accept(io, [self = this, &io](const boost::system::error_code& ec, tcp::socket socket) {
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
    auto conn = std::make_shared<Conn>(self, io, std::move(socket));
    self->track(conn);
    // The connection rule runs off the acceptor's strand, so accepts do not wait on it.
    net::post(io, [conn] { conn->start(); });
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
  impl_->work_.clear();
  {
    std::unique_lock lock(impl_->mu_);
    impl_->cv_.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->ioRunning_ == 0; });
  }
  for (auto& io : impl_->ios_) io->stop();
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
      tcp::resolver resolver(*impl_->ios_[0]);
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
  for (auto& io : impl_->ios_) impl_->work_.push_back(net::make_work_guard(*io));
  for (std::size_t i = 0; i < impl_->ios_.size(); ++i) {
    {
      std::lock_guard lock(impl_->mu_);
      ++impl_->ioRunning_;
    }
    auto leave = [impl = impl_.get()] {
      std::lock_guard lock(impl->mu_);
      --impl->ioRunning_;
      impl->cv_.notify_all();
    };
    auto thread = utils::startThread("http-io", [impl = impl_.get(), io = impl_->ios_[i].get(), leave] {
      struct Leave {
        decltype(leave) fn;
        ~Leave() { fn(); }
      } onExit{leave};
      ::pthread_setname_np(::pthread_self(), "http-io");
      while (true) {
        try {
          io->run();
          break;
        } catch (const std::exception& e) {
          // A throw from inside an operation (out of memory) costs that connection only.
          spdlog::error("[Server] connection dropped: {}", e.what());
        }
      }
    });
    if (!thread) {
      // A context without its thread would strand the connections given to it.
      leave();
      impl_->work_.clear();
      for (auto& io : impl_->ios_) io->stop();
      for (auto& t : impl_->ioThreads_) t.join();
      impl_->ioThreads_.clear();
      return fail("http: " + thread.error().message());
    }
    impl_->ioThreads_.push_back(std::move(*thread));
  }
  net::post(impl_->acceptStrand_, [impl = impl_.get()] { impl->doAccept(); });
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
  // Requests waiting for a body reader's place have no operation that abort() could end.
  for (auto& c : impl_->takeReaderQueue()) c->dropQueued();
  impl_->stopServing();
}

}  // namespace keldaro::http

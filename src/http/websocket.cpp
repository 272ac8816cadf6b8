#include "http/websocket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "http/context.h"
#include "http/http_date.h"
#include "http/websocket_accept.h"
#include "utils/ascii_space.h"

namespace keldaro::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Messages read ahead of read(). At this many the read loop pauses, so a handler that stops
// reading holds back the peer through TCP instead of filling memory.
constexpr std::size_t kInboxHigh = 4;
// How long close() waits for the peer's close frame, and Beast for the peer to drop TCP after
// any closing handshake: a peer that never answers must not hold a handler thread.
constexpr auto kCloseWait = std::chrono::seconds(1);
// How often a write in flight is checked for progress: a stall is noticed at most this late.
constexpr auto kWriteCheckMax = std::chrono::milliseconds(1000);
constexpr auto kWriteCheckMin = std::chrono::milliseconds(5);
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaxCloseReason = 123;

const char* const kBadHandshake = "websocket: the client is not using the websocket protocol: ";

Error closedError() { return Error("websocket: use of closed connection", ErrorKind::Closed); }
Error closeSentError() { return Error("websocket: close sent", ErrorKind::Closed); }

// For Beast, 0 would mean no limit at all.
std::size_t effectiveReadLimit(std::size_t bytes) { return bytes == 0 ? WebSocketOptions::kDefaultReadLimit : bytes; }

// A close frame as an error text: "websocket: close 1000 (normal): bye".
std::string closeText(uint16_t code, std::string_view reason) {
  std::string_view name;
  switch (code) {
    case close_code::kNormal: name = " (normal)"; break;
    case close_code::kGoingAway: name = " (going away)"; break;
    case close_code::kProtocolError: name = " (protocol error)"; break;
    case close_code::kUnsupportedData: name = " (unsupported data)"; break;
    case close_code::kNoStatus: name = " (no status)"; break;
    case close_code::kAbnormal: name = " (abnormal closure)"; break;
    case close_code::kInvalidPayload: name = " (invalid payload data)"; break;
    case close_code::kPolicyViolation: name = " (policy violation)"; break;
    case close_code::kTooBig: name = " (message too big)"; break;
    case 1010: name = " (mandatory extension missing)"; break;
    case close_code::kInternalError: name = " (internal server error)"; break;
    case 1015: name = " (TLS handshake error)"; break;
    default: break;
  }
  std::string text = fmt::format("websocket: close {}{}", code, name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return text;
}

// A socket that first hands out bytes already read from it: the server reads the request head
// through its own buffer, and whatever followed the head belongs to the WebSocket.
class PrefixedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  PrefixedSocket(tcp::socket&& socket, beast::flat_buffer&& prefix)
      : socket_(std::move(socket)), prefix_(std::move(prefix)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    if (prefix_.size() > 0) return take(buffers);
    return socket_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    if (prefix_.size() > 0) return take(buffers);
    return socket_.read_some(buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    const std::size_t n = socket_.write_some(buffers, ec);
    written_ += n;
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    const std::size_t n = socket_.write_some(buffers);
    written_ += n;
    return n;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          if (prefix_.size() == 0) {
            socket_.async_read_some(buffers, std::move(handler));
            return;
          }
          // Never complete inside the initiating call: post as the socket would.
          const std::size_t n = take(buffers);
          net::post(socket_.get_executor(), beast::bind_front_handler(std::move(handler), error_code{}, n));
        },
        token, buffers);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          // Keeps the handler's executor: Beast's intermediate steps must stay on the strand.
          auto ex = net::get_associated_executor(handler, socket_.get_executor());
          socket_.async_write_some(buffers, net::bind_executor(ex, [this, handler = std::move(handler)](
                                                                       const error_code& ec, std::size_t n) mutable {
                                     written_ += n;
                                     std::move(handler)(ec, n);
                                   }));
        },
        token, buffers);
  }

  // Bytes written through this layer that the peer's TCP has acknowledged, or nullopt once the
  // socket is closed. It grows only while the peer keeps reading: a peer that stopped closes its
  // receive window and acknowledges nothing more.
  std::optional<std::uint64_t> bytesDelivered() {
    int unacknowledged = 0;  // written but not yet acknowledged, sent or not
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacknowledged) != 0) return std::nullopt;
    return written_ - static_cast<std::uint64_t>(unacknowledged);
  }

 private:
  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    const std::size_t n = net::buffer_copy(buffers, prefix_.data());
    prefix_.consume(n);
    return n;
  }

  tcp::socket socket_;
  beast::flat_buffer prefix_;
  // Every byte handed to the kernel. Touched on the session's strand, or by handshake() before
  // anything runs there.
  std::uint64_t written_ = 0;
};

// Closing the WebSocket closes the TCP socket under the prefix (found by argument lookup).
template <class Handler>
void async_teardown(beast::role_type role, PrefixedSocket& socket, Handler&& handler) {
  websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

// The WebSocket: Beast's stream run asynchronously on a strand, with blocking calls for handler
// threads on top.
//
// Thread safety: ws_, readBuffer_, outbox_, writing_, dropped_, dropReason_ and the write watch
// are touched only on strand_ (and by the handler thread during handshake(), before any
// asynchronous operation exists).
// Everything under mu_ may be touched from any thread.
class WebSocketSession final : public WebSocket, public std::enable_shared_from_this<WebSocketSession> {
 public:
  WebSocketSession(const net::io_context::executor_type& io, tcp::socket&& socket, beast::flat_buffer&& leftover,
                   std::string subprotocol, std::chrono::milliseconds writeTimeout)
      : subprotocol_(std::move(subprotocol)),
        writeTimeout_(writeTimeout),
        writeCheck_(std::clamp(writeTimeout / 8, kWriteCheckMin, kWriteCheckMax)),
        ws_(std::move(socket), std::move(leftover)),
        strand_(net::make_strand(io)),
        writeTimer_(strand_) {}

  // Sends the 101 answer, synchronously. REQUIRES: no asynchronous operation started yet.
  [[nodiscard]] Result<void> handshake(const beast::http::request<beast::http::empty_body>& upgrade,
                                       std::vector<Headers::Field> extraFields, std::size_t readLimit);
  // Starts the read loop. REQUIRES: handshake() succeeded.
  void start() {
    net::post(strand_, [self = shared_from_this()] { self->doRead(); });
  }

  Result<WebSocketMessage> read() override;
  Result<void> write(MessageType type, std::string_view data) override;
  Result<void> ping(std::string_view payload) override;
  void close(uint16_t code, std::string_view reason) override;
  void closeNow() override;
  void closeAfterSends() override;
  void setReadDeadline(std::optional<Clock::time_point> deadline) override;
  void setReadLimit(std::size_t bytes) override;
  void setPongHandler(std::function<void(std::string_view payload)> onPong) override;
  std::optional<uint16_t> closeCode() const override;
  std::string subprotocol() const override { return subprotocol_; }
  bool isOpen() const override;
  void startAsync(WebSocketHandler handler) override;
  void resumeReading() override;
  bool hasAsyncHandler() const override {
    std::lock_guard lock(mu_);
    return handler_ != nullptr;
  }
  Result<bool> send(MessageType type, std::string data) override;
  void post(std::function<void()> fn) override;

 private:
  // One outgoing frame and its caller's verdict.
  struct Job {
    enum class Kind { Message, Ping, Close } kind = Kind::Message;
    bool text = true;
    bool async = false;     // from send(): nobody waits, its bytes count in queued_
    std::string data;       // the message, ping payload or close reason
    uint16_t code = 0;      // close code
    std::optional<Result<void>> result;  // guarded by mu_; set once the frame went out or failed
  };

  // ---- on strand_ ----
  void doRead();
  void onRead(const error_code& ec);
  // Event-driven reading: hands what inbox_ holds to the handler, reads on while it takes more,
  // and tells it the end once reading is over.
  void pump();
  void onControl(websocket::frame_type kind, beast::string_view payload);
  void doWrite();
  void onWrite(const error_code& ec);
  // The write watch: while a frame is in flight, a timer checks that the peer takes bytes.
  void watchWrites();
  void armWriteCheck();
  void onWriteCheck(const error_code& ec);
  void drop();
  Error writeFailure(const error_code& ec) const;

  // Queues `job` and waits for it until `until`; the wait also ends when closeNow() runs.
  Result<void> submit(const std::shared_ptr<Job>& job, std::optional<Clock::time_point> until);
  void finish(Job& job, Result<void> result);

  const std::string subprotocol_;
  const std::chrono::milliseconds writeTimeout_;
  const std::chrono::milliseconds writeCheck_;  // the watch's period
  websocket::stream<PrefixedSocket, /*deflateSupported=*/false> ws_;
  // On the io_context's own executor: Beast's saved handlers track work the old way, which a
  // strand over any_io_executor cannot do with deprecated Asio interfaces disabled.
  net::strand<net::io_context::executor_type> strand_;
  beast::flat_buffer readBuffer_;
  std::deque<std::shared_ptr<Job>> outbox_;  // front is in flight when writing_
  bool writing_ = false;
  bool reading_ = false;  // an async_read is in flight
  bool asyncPaused_ = false;  // the handler asked for no more messages until resumeReading()
  bool endDelivered_ = false;  // the handler was told why reading ended
  bool dropWhenSent_ = false;  // closeAfterSends(): closeNow() once the outbox is empty
  bool dropped_ = false;  // the TCP socket is closed
  std::optional<Error> dropReason_;  // why we dropped it, when that is not a plain close
  net::steady_timer writeTimer_;
  bool watching_ = false;             // writeTimer_ is armed
  Clock::time_point lastProgress_;    // a frame went out, or the peer acknowledged bytes
  std::uint64_t lastDelivered_ = 0;

  // Guards the members below. Held only to read or update them: never across I/O, a wait on
  // the strand or a call into the pong handler.
  mutable std::mutex mu_;
  std::condition_variable readCv_;  // inbox_, readError_ or deadline_ changed
  std::condition_variable jobCv_;   // a job finished, or abandoned_ was set
  std::deque<WebSocketMessage> inbox_;
  bool readPaused_ = false;         // the read loop stopped because inbox_ is full
  std::optional<Error> readError_;  // once set, every read() fails with it
  std::optional<Error> writeError_; // once set, every new write() fails with it
  bool abandoned_ = false;          // closeNow() ran: nobody waits for the strand any more
  std::optional<Clock::time_point> deadline_;
  std::optional<uint16_t> closeCode_;
  std::function<void(std::string_view)> onPong_;
  // startAsync()'s handler; called on strand_ through a copy taken under mu_, so that closeNow()
  // can drop it from any thread while a call is running.
  std::shared_ptr<WebSocketHandler> handler_;
  std::size_t queued_ = 0;     // bytes of send() not yet written
  bool wantWritable_ = false;  // send() reported the outbox full: onWritable is owed
};

Result<void> WebSocketSession::handshake(const beast::http::request<beast::http::empty_body>& upgrade,
                                         std::vector<Headers::Field> extraFields, std::size_t readLimit) {
  ws_.set_option(websocket::stream_base::decorator(
      [fields = std::move(extraFields), protocol = subprotocol_](websocket::response_type& res) {
        for (const auto& [name, value] : fields) res.insert(name, value);
        if (!protocol.empty()) res.set(beast::http::field::sec_websocket_protocol, protocol);
      }));
  error_code ec;
  ws_.accept(upgrade, ec);
  if (ec) return fail(Error("websocket: " + ec.message(), ErrorKind::ConnectionGone));

  // Only the closing handshake is timed: the read deadline is ours, and idle connections live.
  ws_.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(), false});
  // Beast checks each frame header against this, so a claimed length is refused before any of
  // its payload is read or buffered.
  ws_.read_message_max(effectiveReadLimit(readLimit));
  // One frame per message: browsers and test clients alike see exactly what was written.
  ws_.auto_fragment(false);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) { onControl(kind, payload); });
  return {};
}

void WebSocketSession::doRead() {
  if (dropped_ || reading_) return;
  reading_ = true;
  ws_.async_read(readBuffer_, net::bind_executor(strand_, [self = shared_from_this()](const error_code& ec,
                                                                                       std::size_t) {
                   self->onRead(ec);
                 }));
}

void WebSocketSession::onRead(const error_code& ec) {
  reading_ = false;
  if (ec) {
    Error error = [&] {
      if (ec == websocket::error::message_too_big) return Error("websocket: read limit exceeded");
      if (ec == websocket::error::closed) return Error("websocket: connection closed", ErrorKind::Closed);
      if (dropped_ || ec == net::error::operation_aborted) return closedError();
      return Error("websocket: " + ec.message(), ErrorKind::ConnectionGone);
    }();
    {
      std::lock_guard lock(mu_);
      if (!readError_) readError_ = error;
      if (!writeError_) writeError_ = error.kind() == ErrorKind::ConnectionGone ? error : closeSentError();
    }
    readCv_.notify_all();
    drop();
    pump();
    return;
  }
  WebSocketMessage message{ws_.got_text() ? MessageType::Text : MessageType::Binary,
                           beast::buffers_to_string(readBuffer_.data())};
  readBuffer_.clear();
  bool more = false;
  bool async = false;
  {
    std::lock_guard lock(mu_);
    if (readError_) return;  // closed locally or timed out: nobody will read it
    inbox_.push_back(std::move(message));
    async = handler_ != nullptr;
    readPaused_ = !async && inbox_.size() >= kInboxHigh;
    more = !readPaused_;
  }
  if (async) return pump();
  readCv_.notify_all();
  if (more) doRead();
}

void WebSocketSession::pump() {
  while (true) {
    std::shared_ptr<WebSocketHandler> handler;
    std::optional<WebSocketMessage> message;
    std::optional<Error> end;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
      if (!handler || endDelivered_) return;
      if (readError_ && !reading_ && (asyncPaused_ || inbox_.empty())) {
        // A paused handler learns the end too: what it has not taken yet is moot then.
        endDelivered_ = true;
        end = *readError_;
      } else if (!asyncPaused_ && !inbox_.empty()) {
        message = std::move(inbox_.front());
        inbox_.pop_front();
      } else {
        break;
      }
    }
    if (end) {
      (void)handler->onMessage(fail(std::move(*end)));
      return;
    }
    if (!handler->onMessage(std::move(*message))) asyncPaused_ = true;
  }
  if (!asyncPaused_) doRead();
}

void WebSocketSession::startAsync(WebSocketHandler handler) {
  auto shared = std::make_shared<WebSocketHandler>(std::move(handler));
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    handler_ = std::move(shared);
  }
  net::post(strand_, [self = shared_from_this()] {
    {
      // The loop may have paused for a full inbox_: the handler takes it from here.
      std::lock_guard lock(self->mu_);
      self->readPaused_ = false;
    }
    self->pump();
  });
}

void WebSocketSession::resumeReading() {
  net::post(strand_, [self = shared_from_this()] {
    if (!self->asyncPaused_) return;
    self->asyncPaused_ = false;
    self->pump();
  });
}

Result<bool> WebSocketSession::send(MessageType type, std::string data) {
  auto job = std::make_shared<Job>();
  job->text = type == MessageType::Text;
  job->async = true;
  job->data = std::move(data);
  bool room = true;
  {
    std::lock_guard lock(mu_);
    if (writeError_) return fail(*writeError_);
    queued_ += job->data.size();
    room = queued_ < kSendLimit;
    if (!room) wantWritable_ = true;
  }
  // Inline when called on the strand (the handler's own calls), so its frames go out in order
  // without a hop.
  net::dispatch(strand_, [self = shared_from_this(), job = std::move(job)]() mutable {
    self->outbox_.push_back(std::move(job));
    self->doWrite();
  });
  return room;
}

void WebSocketSession::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Under the lock: once closeNow() has run, the io_context may be on its way out.
  if (abandoned_) return;
  net::post(strand_, std::move(fn));
}

void WebSocketSession::onControl(websocket::frame_type kind, beast::string_view payload) {
  if (kind == websocket::frame_type::pong) {
    std::function<void(std::string_view)> onPong;
    {
      std::lock_guard lock(mu_);
      onPong = onPong_;
    }
    if (onPong) onPong(std::string_view(payload.data(), payload.size()));
    return;
  }
  if (kind != websocket::frame_type::close) return;
  // read() fails now, not once Beast has answered and the peer has dropped TCP.
  const websocket::close_reason& reason = ws_.reason();
  const uint16_t code = reason.code == websocket::close_code::none ? close_code::kNoStatus : reason.code;
  Error error(closeText(code, std::string_view(reason.reason.data(), reason.reason.size())), ErrorKind::Closed);
  {
    std::lock_guard lock(mu_);
    closeCode_ = code;
    if (!readError_) readError_ = std::move(error);
    if (!writeError_) writeError_ = closeSentError();
  }
  readCv_.notify_all();
}

void WebSocketSession::doWrite() {
  if (dropWhenSent_ && !writing_ && outbox_.empty()) {
    dropWhenSent_ = false;
    closeNow();
    return;
  }
  while (!writing_ && !outbox_.empty()) {
    Job& job = *outbox_.front();
    if (dropped_) {
      finish(job, fail(dropReason_.value_or(closedError())));
      outbox_.pop_front();
      continue;
    }
    writing_ = true;
    watchWrites();
    auto onDone = net::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, auto&&...) {
      self->onWrite(ec);
    });
    switch (job.kind) {
      case Job::Kind::Message:
        ws_.text(job.text);
        ws_.async_write(net::buffer(job.data), std::move(onDone));
        break;
      case Job::Kind::Ping:
        ws_.async_ping(websocket::ping_data(job.data.data(), job.data.size()), std::move(onDone));
        break;
      case Job::Kind::Close: {
        websocket::close_reason reason;  // no code: an empty close frame
        if (job.code != close_code::kNoStatus) {
          reason = websocket::close_reason(static_cast<websocket::close_code>(job.code), job.data);
        }
        ws_.async_close(reason, std::move(onDone));
        break;
      }
    }
  }
}

void WebSocketSession::onWrite(const error_code& ec) {
  writing_ = false;
  lastProgress_ = Clock::now();
  std::shared_ptr<Job> job = std::move(outbox_.front());
  outbox_.pop_front();
  finish(*job, ec ? Result<void>(fail(writeFailure(ec))) : Result<void>());
  doWrite();
}

void WebSocketSession::watchWrites() {
  if (watching_) return;
  // The clock starts with the first frame after an idle spell.
  std::optional<std::uint64_t> delivered = ws_.next_layer().bytesDelivered();
  if (!delivered) return;
  lastProgress_ = Clock::now();
  lastDelivered_ = *delivered;
  armWriteCheck();
}

void WebSocketSession::onWriteCheck(const error_code& ec) {
  watching_ = false;
  if (ec || dropped_ || !writing_) return;
  std::optional<std::uint64_t> delivered = ws_.next_layer().bytesDelivered();
  if (!delivered) return;
  const Clock::time_point now = Clock::now();
  if (*delivered != lastDelivered_) {
    lastDelivered_ = *delivered;
    lastProgress_ = now;
  } else if (now - lastProgress_ >= writeTimeout_) {
    // The peer stopped reading. No close frame: it could not go out either.
    Error error(fmt::format("websocket: write timed out: the peer took nothing for {} ms", writeTimeout_.count()),
                ErrorKind::Timeout);
    {
      std::lock_guard lock(mu_);
      if (!readError_) readError_ = error;
      if (!writeError_) writeError_ = error;
    }
    readCv_.notify_all();
    dropReason_ = std::move(error);
    drop();
    return;
  }
  armWriteCheck();
}

void WebSocketSession::armWriteCheck() {
  watching_ = true;
  writeTimer_.expires_after(writeCheck_);
  writeTimer_.async_wait(
      net::bind_executor(strand_, [self = shared_from_this()](const error_code& ec) { self->onWriteCheck(ec); }));
}

Error WebSocketSession::writeFailure(const error_code& ec) const {
  if (dropped_) return dropReason_.value_or(closedError());
  // Beast refuses frames once a close frame went either way.
  if (ec == websocket::error::closed || ec == net::error::operation_aborted) return closeSentError();
  return Error("websocket: " + ec.message(), ErrorKind::ConnectionGone);
}

void WebSocketSession::drop() {
  if (dropped_) return;
  dropped_ = true;
  // Pending operations complete with operation_aborted; queued jobs fail in doWrite().
  tcp::socket& socket = beast::get_lowest_layer(ws_);
  writeTimer_.cancel();
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  pump();  // a handler with no read in flight hears of it here
}

void WebSocketSession::finish(Job& job, Result<void> result) {
  std::shared_ptr<WebSocketHandler> writable;
  {
    std::lock_guard lock(mu_);
    const bool sent = result.has_value();
    job.result = std::move(result);
    if (job.async) {
      queued_ -= job.data.size();
      if (sent && wantWritable_ && queued_ <= kSendLimit / 2) {
        wantWritable_ = false;
        writable = handler_;
      }
    }
  }
  jobCv_.notify_all();
  if (writable && writable->onWritable) writable->onWritable();
}

Result<void> WebSocketSession::submit(const std::shared_ptr<Job>& job, std::optional<Clock::time_point> until) {
  net::post(strand_, [self = shared_from_this(), job] {
    self->outbox_.push_back(job);
    self->doWrite();
  });
  std::unique_lock lock(mu_);
  auto settled = [&] { return job->result.has_value() || abandoned_; };
  if (until) {
    jobCv_.wait_until(lock, *until, settled);
  } else {
    jobCv_.wait(lock, settled);
  }
  if (job->result) return *job->result;
  if (abandoned_) return fail(closedError());
  return fail("websocket: the peer did not answer the close frame", ErrorKind::Timeout);
}

Result<WebSocketMessage> WebSocketSession::read() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!inbox_.empty()) {
      WebSocketMessage message = std::move(inbox_.front());
      inbox_.pop_front();
      const bool resume = readPaused_ && inbox_.size() < kInboxHigh;
      if (resume) readPaused_ = false;
      lock.unlock();
      if (resume) net::post(strand_, [self = shared_from_this()] { self->doRead(); });
      return message;
    }
    if (readError_) return fail(*readError_);
    if (deadline_ && Clock::now() >= *deadline_) {
      // The frame being read may be half in: the connection cannot be resynchronised.
      readError_ = Error("websocket: read timed out", ErrorKind::Timeout);
      Error error = *readError_;
      lock.unlock();
      closeNow();
      return fail(std::move(error));
    }
    if (deadline_) {
      readCv_.wait_until(lock, *deadline_);
    } else {
      readCv_.wait(lock);
    }
  }
}

Result<void> WebSocketSession::write(MessageType type, std::string_view data) {
  auto job = std::make_shared<Job>();
  job->text = type == MessageType::Text;
  job->data.assign(data);
  {
    std::lock_guard lock(mu_);
    if (writeError_) return fail(*writeError_);
  }
  return submit(job, std::nullopt);
}

Result<void> WebSocketSession::ping(std::string_view payload) {
  if (payload.size() > kMaxControlPayload) return fail("websocket: invalid control frame", ErrorKind::InvalidArgument);
  auto job = std::make_shared<Job>();
  job->kind = Job::Kind::Ping;
  job->data.assign(payload);
  {
    std::lock_guard lock(mu_);
    if (writeError_) return fail(*writeError_);
  }
  return submit(job, std::nullopt);
}

void WebSocketSession::close(uint16_t code, std::string_view reason) {
  auto job = std::make_shared<Job>();
  job->kind = Job::Kind::Close;
  job->code = code;
  job->data.assign(reason.substr(0, kMaxCloseReason));
  bool send = false;
  {
    std::lock_guard lock(mu_);
    // Writes already queued still go out ahead of the close frame; later ones are refused.
    send = !writeError_;
    if (send) writeError_ = closeSentError();
  }
  if (send) (void)submit(job, Clock::now() + kCloseWait);
  closeNow();
}

void WebSocketSession::closeNow() {
  std::shared_ptr<WebSocketHandler> handler;  // released after the lock: it may own this socket
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    abandoned_ = true;
    if (!readError_) readError_ = closedError();
    if (!writeError_) writeError_ = closedError();
    inbox_.clear();
    handler = std::move(handler_);
  }
  readCv_.notify_all();
  jobCv_.notify_all();
  // When the io_context has stopped this never runs; the socket then closes with the object.
  net::post(strand_, [self = shared_from_this()] { self->drop(); });
}

void WebSocketSession::closeAfterSends() {
  {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    if (!writeError_) writeError_ = closedError();
  }
  net::post(strand_, [self = shared_from_this()] {
    self->dropWhenSent_ = true;
    self->doWrite();
  });
}

void WebSocketSession::setReadDeadline(std::optional<Clock::time_point> deadline) {
  {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  readCv_.notify_all();
}

void WebSocketSession::setReadLimit(std::size_t bytes) {
  net::post(strand_, [self = shared_from_this(), limit = effectiveReadLimit(bytes)] {
    self->ws_.read_message_max(limit);
  });
}

void WebSocketSession::setPongHandler(std::function<void(std::string_view payload)> onPong) {
  std::lock_guard lock(mu_);
  onPong_ = std::move(onPong);
}

std::optional<uint16_t> WebSocketSession::closeCode() const {
  std::lock_guard lock(mu_);
  return closeCode_;
}

bool WebSocketSession::isOpen() const {
  std::lock_guard lock(mu_);
  return !readError_ && !writeError_;
}

// ---- the upgrade ----

// True iff `key` is the base64 form of 16 bytes, as the handshake requires.
bool isChallengeKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    const bool base64 = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/';
    if (!base64) return false;
  }
  return true;
}

std::string chooseSubprotocol(const Request& request, const WebSocketOptions& options,
                              const Headers& responseHeaders) {
  if (options.subprotocols.empty()) return std::string(responseHeaders.get("Sec-WebSocket-Protocol"));
  std::vector<std::string_view> offered;
  std::string_view list = utils::trimAsciiSpace(request.headers.get("Sec-WebSocket-Protocol"));
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    offered.push_back(utils::trimAsciiSpace(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  for (const std::string& mine : options.subprotocols) {
    for (std::string_view theirs : offered) {
      if (theirs == mine) return mine;
    }
  }
  return {};
}

// Fields of `responseHeaders` the answers must not repeat: the handshake and the framing of the
// answer set these themselves.
bool isOwnedField(std::string_view name) {
  for (std::string_view owned : {"Upgrade", "Connection", "Sec-WebSocket-Accept", "Sec-WebSocket-Protocol",
                                 "Sec-WebSocket-Extensions", "Sec-WebSocket-Version", "Content-Length",
                                 "Content-Type", "Transfer-Encoding", "X-Content-Type-Options"}) {
    if (equalsIgnoreCase(name, owned)) return true;
  }
  return false;
}

// Writes a refusal (the status text as a plain-text body) and closes the connection.
void refuse(tcp::socket& socket, int status, const Headers& responseHeaders) {
  const std::string body = fmt::format("{}\n", statusText(status));
  std::string answer = fmt::format("HTTP/1.1 {} {}\r\n", status, statusText(status));
  for (const auto& [name, value] : responseHeaders.all()) {
    if (!isOwnedField(name)) answer += fmt::format("{}: {}\r\n", name, value);
  }
  answer += fmt::format(
      "Content-Type: text/plain; charset=utf-8\r\nSec-WebSocket-Version: 13\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      httpDate(std::chrono::system_clock::now()), body.size(), body);
  error_code ec;
  net::write(socket, net::buffer(answer), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace

Result<std::shared_ptr<WebSocket>> acceptWebSocket(tcp::socket&& socket, beast::flat_buffer&& leftover,
                                                   const beast::http::request_header<>& head, const Request& request,
                                                   const WebSocketOptions& options, const Headers& responseHeaders,
                                                   int& status) {
  auto refusal = [&](int code, std::string reason) -> Result<std::shared_ptr<WebSocket>> {
    status = code;
    refuse(socket, code, responseHeaders);
    return fail(Error(std::move(reason), ErrorKind::InvalidArgument));
  };
  if (!hasToken(request.headers, "Connection", "upgrade")) {
    return refusal(400, std::string(kBadHandshake) + "'upgrade' token not found in 'Connection' header");
  }
  if (!hasToken(request.headers, "Upgrade", "websocket")) {
    return refusal(400, std::string(kBadHandshake) + "'websocket' token not found in 'Upgrade' header");
  }
  if (request.method != "GET") return refusal(405, std::string(kBadHandshake) + "request method is not GET");
  if (!hasToken(request.headers, "Sec-WebSocket-Version", "13")) {
    return refusal(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (responseHeaders.has("Sec-WebSocket-Extensions")) {
    return refusal(500, "websocket: application specific 'Sec-WebSocket-Extensions' headers are unsupported");
  }
  if (options.checkOrigin && !options.checkOrigin(request.headers.get("Origin"))) {
    return refusal(403, "websocket: request origin not allowed");
  }
  const std::string_view key = request.headers.get("Sec-WebSocket-Key");
  if (!isChallengeKey(key)) {
    return refusal(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                        "value of 16-byte in length");
  }

  // What Beast checks again, normalised: the checks above decide, so Beast must not refuse an
  // HTTP/1.0 request, a missing Host or a version list such as "13, 8".
  beast::http::request<beast::http::empty_body> upgrade{beast::http::verb::get, head.target(), 11};
  upgrade.set(beast::http::field::host, request.host);
  upgrade.set(beast::http::field::connection, "upgrade");
  upgrade.set(beast::http::field::upgrade, "websocket");
  upgrade.set(beast::http::field::sec_websocket_key, key);
  upgrade.set(beast::http::field::sec_websocket_version, "13");

  std::vector<Headers::Field> extraFields;
  for (const auto& field : responseHeaders.all()) {
    if (!isOwnedField(field.first)) extraFields.push_back(field);
  }

  const auto* io = socket.get_executor().target<net::io_context::executor_type>();
  if (!io) {
    status = 500;
    refuse(socket, status, responseHeaders);
    return fail("websocket: the socket does not run on an io_context");
  }
  status = 101;
  const auto writeTimeout =
      options.writeTimeout > std::chrono::milliseconds::zero() ? options.writeTimeout : WebSocketOptions::kDefaultWriteTimeout;
  auto session = std::make_shared<WebSocketSession>(*io, std::move(socket), std::move(leftover),
                                                    chooseSubprotocol(request, options, responseHeaders), writeTimeout);
  if (auto done = session->handshake(upgrade, std::move(extraFields), options.readLimit); !done) {
    return fail(std::move(done).error());
  }
  session->start();
  return session;
}

}  // namespace keldaro::http

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace keldaro::http {

// Close codes used by the handlers.
namespace close_code {
inline constexpr uint16_t kNormal = 1000;
inline constexpr uint16_t kGoingAway = 1001;
inline constexpr uint16_t kProtocolError = 1002;
inline constexpr uint16_t kUnsupportedData = 1003;
inline constexpr uint16_t kNoStatus = 1005;
inline constexpr uint16_t kAbnormal = 1006;
inline constexpr uint16_t kInvalidPayload = 1007;
inline constexpr uint16_t kPolicyViolation = 1008;
inline constexpr uint16_t kTooBig = 1009;
inline constexpr uint16_t kInternalError = 1011;
}  // namespace close_code

enum class MessageType { Text, Binary };

struct WebSocketMessage {
  MessageType type = MessageType::Text;
  std::string data;
};

// How an upgrade is accepted.
struct WebSocketOptions {
  // Every socket has a read limit: a peer must not make the server buffer a message of any size.
  static constexpr std::size_t kDefaultReadLimit = std::size_t{4} << 20;
  // Long enough for a browser tab that is merely busy, short enough that a peer that stopped
  // reading releases its handler thread.
  static constexpr std::chrono::milliseconds kDefaultWriteTimeout = std::chrono::seconds(60);

  // Largest message read() accepts; a larger one closes the socket with 1009. A frame whose
  // header claims more is refused from the header, before its payload is read. 0 means the
  // default; a route that needs more sets a larger value.
  std::size_t readLimit = kDefaultReadLimit;
  // A write (or ping, or close frame) during which the peer takes no bytes for this long drops
  // the connection: that write, every later write() and read() (once it has handed out what had
  // already arrived) fail with ErrorKind::Timeout. A write the peer keeps draining, however
  // slowly, is never cut. Zero or less means the default.
  std::chrono::milliseconds writeTimeout = kDefaultWriteTimeout;
  // Decides on the request's Origin ("" when absent); false answers 403. Null admits every origin.
  std::function<bool(std::string_view origin)> checkOrigin;
  // Sub-protocols the server speaks, in preference order.
  std::vector<std::string> subprotocols;
};

// What an event-driven user of a socket is told (WebSocket::startAsync). Both run on the socket's
// I/O strand, one at a time, and must never wait.
struct WebSocketHandler {
  // Each data message in order, then once the error that ends reading, as read() would return
  // it. Returning false pauses reading (the peer is then held back by TCP) until resumeReading().
  std::function<bool(Result<WebSocketMessage>)> onMessage;
  // The outbox drained to half its limit after send() found it full.
  std::function<void()> onWritable;
};

// One upgraded connection.
//
// Thread safety: read() is for one thread at a time (the handler's); write(), ping(), close() and
// the setters may be called from any thread at once, except from the server's I/O threads.
// Writes are queued and sent one at a time in call order; write() returns once its message has
// been handed to the socket, the socket has failed, or the peer took nothing for writeTimeout.
// Ping and close replies are handled while a read() is waiting.
//
// Event-driven use, for a socket that should hold no thread while it lives: startAsync() instead
// of read(), send() instead of write() and post() to run work in order with the handler's calls.
class WebSocket {
 public:
  // Bytes send() queues before it reports the outbox full.
  static constexpr std::size_t kSendLimit = std::size_t{256} << 10;

  virtual ~WebSocket() = default;

  // Hands every message, the one already read included, to `handler` from now on; read() is not
  // used any more. The handler is dropped without a last call by closeNow(), so what it owns must
  // also be released by its destructor; that may then run on the thread calling closeNow().
  virtual void startAsync(WebSocketHandler handler) = 0;
  // True iff startAsync() gave the socket a handler that closeNow() has not dropped yet.
  virtual bool hasAsyncHandler() const = 0;
  // Resumes reading after onMessage returned false. Any thread.
  virtual void resumeReading() = 0;
  // Queues a data message and returns at once, from any thread: false once the outbox holds
  // kSendLimit bytes or more (the message is queued all the same; onWritable follows when it has
  // drained to half). Fails when the socket sends nothing more. A peer that takes nothing for
  // writeTimeout drops the connection as for write().
  [[nodiscard]] virtual Result<bool> send(MessageType type, std::string data) = 0;
  // Runs `fn` on the socket's strand, after what runs there now; dropped, not run, once the socket
  // is closed. Any thread.
  virtual void post(std::function<void()> fn) = 0;

  // Waits for the next data message. Fails with ErrorKind::Closed when the peer sent a close
  // frame (closeCode() tells which), ErrorKind::Timeout when the read deadline passed or a write
  // stalled (the socket is then unusable), ErrorKind::ConnectionGone on any transport failure.
  [[nodiscard]] virtual Result<WebSocketMessage> read() = 0;

  [[nodiscard]] virtual Result<void> write(MessageType type, std::string_view data) = 0;
  [[nodiscard]] Result<void> writeText(std::string_view data) { return write(MessageType::Text, data); }
  [[nodiscard]] Result<void> writeBinary(std::string_view data) { return write(MessageType::Binary, data); }
  [[nodiscard]] virtual Result<void> ping(std::string_view payload = {}) = 0;

  // Sends a close frame and waits briefly for the peer's reply, then drops the connection.
  virtual void close(uint16_t code = close_code::kNormal, std::string_view reason = {}) = 0;
  // Drops the connection without a close frame. Safe to call twice.
  virtual void closeNow() = 0;
  // Drops it, also without a close frame, once what is queued has gone out (a peer that takes
  // nothing for writeTimeout is dropped sooner); later writes and sends fail. Never waits.
  virtual void closeAfterSends() = 0;

  // A read() still waiting at `deadline` fails with Timeout; nullopt waits for ever.
  virtual void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Applies to messages not yet started; 0 means WebSocketOptions::kDefaultReadLimit.
  virtual void setReadLimit(std::size_t bytes) = 0;
  // Called on the I/O thread for each pong: keep it short (typically moves the deadline).
  virtual void setPongHandler(std::function<void(std::string_view payload)> onPong) = 0;

  // The code of the peer's close frame, once one arrived.
  virtual std::optional<uint16_t> closeCode() const = 0;
  virtual std::string subprotocol() const = 0;
  virtual bool isOpen() const = 0;
};

// Writes one output stream into text frames that are always valid UTF-8: a character cut at the
// end of one write is held back for the stream's next frame, and invalid bytes become U+FFFD.
// One per stream, so two streams sharing a socket never mix their partial characters.
// Not thread-safe: one stream, one writer.
class Utf8FrameWriter {
 public:
  explicit Utf8FrameWriter(std::shared_ptr<WebSocket> socket) : socket_(std::move(socket)) {}
  // Sends what of `bytes` forms whole characters; an empty frame is never sent.
  [[nodiscard]] Result<void> write(std::string_view bytes);
  // Sends the held-back tail, each of its bytes as U+FFFD (the stream ended mid-character).
  [[nodiscard]] Result<void> flush();

 private:
  std::shared_ptr<WebSocket> socket_;
  std::string pending_;
};

}  // namespace keldaro::http

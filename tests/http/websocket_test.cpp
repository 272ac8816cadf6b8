/*
 * Tests the server side of WebSockets over loopback TCP: upgrade answers, reads and writes,
 * limits, time-outs, closing and event-driven use. UpgradeServer accepts one connection and runs
 * the test's handler on its own thread, while Beast's client or a bare socket plays the peer.
 * Handlers leave plain results in locals of the test, which are read after waitDone(), whose mutex
 * orders the handler's writes before those reads. Such locals must be declared before the server,
 * because its destructor joins the handler that uses them. Step time-outs and the Watchdog turn a
 * hang into a failure.
 */
#include "http/websocket.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/context.h"
#include "http/router.h"
#include "http/websocket_accept.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "support/wait.h"
#include "support/process_counts.h"

namespace keldaro::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long any one step of a test may take before it counts as hung.
constexpr auto kStepTimeout = 20s;

// Converts by pointer and length without copying, so the result is valid only while the buffer
// behind `s` lives; callers that keep it build a std::string.
std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

Request requestFrom(const beast::http::request_header<>& head) {
  Request request;
  request.method = std::string(view(head.method_string()));
  request.target = std::string(view(head.target()));
  // Beast packs the version into one number: HTTP/1.1 is 11, so 11 / 10 gives major 1 and 11 % 10
  // gives minor 1.
  request.versionMajor = static_cast<int>(head.version() / 10);
  request.versionMinor = static_cast<int>(head.version() % 10);
  for (const auto& field : head) request.headers.add(view(field.name_string()), view(field.value()));
  request.host = std::string(request.headers.get("Host"));
  return request;
}

using test::threadCount;

// One upgrade served the way the HTTP server serves it: the head read on the accepted connection
// by the handler's thread, then acceptWebSocket() and the handler on that same thread, with the
// socket's I/O on an io_context of two threads. Once the handler returns the socket is dropped.
// `sendBuffer` (0: the system's) caps the kernel's send buffer, so a peer that stops reading
// stalls the server's writes after a few KiB instead of a few MiB.
class UpgradeServer {
 public:
  using Handler = std::function<void(const std::shared_ptr<WebSocket>&)>;

  explicit UpgradeServer(Handler handler, WebSocketOptions options = {}, Headers responseHeaders = {},
                         int sendBuffer = 0)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        responseHeaders_(std::move(responseHeaders)),
        sendBuffer_(sendBuffer) {
    // Port 0 made the system pick a free port, which is read back here. The acceptor is already
    // listening, so a peer can connect as soon as the constructor returns, even if no thread has
    // run yet.
    port_ = acceptor_.local_endpoint().port();
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec) {
        // An empty value wakes serve() at once when the accept fails. That includes the destructor
        // closing the acceptor before a peer has come; without it serve() would sit out the whole
        // step time-out.
        accepted_.set_value(std::nullopt);
      } else {
        accepted_.set_value(std::move(socket));
      }
    });
    for (int i = 0; i < 2; ++i) ioThreads_.emplace_back([this] { io_.run(); });
    handlerThread_ = std::thread([this] { serve(); });
  }

  ~UpgradeServer() {
    // Posted, because an Asio acceptor must not be used from two threads at once and the I/O
    // threads may be working on it.
    net::post(io_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    std::shared_ptr<WebSocket> socket;
    {
      // One lock covers both sides of the exchange. Either upgrade() has stored the socket and it
      // is closed below, or upgrade() later finds stopping_ set and closes it itself. Splitting
      // the two steps would leave a gap in which a handler stays in read() and the join hangs.
      std::lock_guard lock(mu_);
      stopping_ = true;
      socket = socket_;
    }
    // A handler still waiting in read() returns.
    if (socket) socket->closeNow();
    // Joined before the I/O stops, since a handler inside a blocking call may need the io_context
    // to complete it.
    handlerThread_.join();
    stopIo();
  }

  uint16_t port() const { return port_; }

  // True iff the handler returned (or the upgrade failed) within the step timeout.
  [[nodiscard]] bool waitDone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kStepTimeout, [&] { return done_; });
  }
  // The upgraded socket, once the upgrade succeeded.
  std::shared_ptr<WebSocket> waitSocket() {
    std::unique_lock lock(mu_);
    // `done_` is in the condition so that a refused upgrade ends the wait at once. The result is
    // null then, and also after a time-out, so callers check it.
    cv_.wait_for(lock, kStepTimeout, [&] { return socket_ || done_; });
    return socket_;
  }
  // Zero until the upgrade has been answered, and it stays zero if the request's head could not be
  // read.
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::optional<Error> refusal() {
    std::lock_guard lock(mu_);
    return refusal_;
  }

  // Stops the io_context and joins its threads; sockets stay as they are.
  void stopIo() {
    // May run twice: a test can stop the I/O early and the destructor calls this again, when
    // clear() has left no thread to join. Dropping the work guard alone isn't enough, as an
    // operation still pending on a socket would keep run() going. It must not be called from an
    // I/O thread, which would then join itself.
    work_.reset();
    io_.stop();
    for (auto& t : ioThreads_) t.join();
    ioThreads_.clear();
  }

 private:
  void serve() {
    std::future<std::optional<tcp::socket>> accepted = accepted_.get_future();
    if (accepted.wait_for(kStepTimeout) == std::future_status::ready) {
      if (std::optional<tcp::socket> socket = accepted.get()) upgrade(std::move(*socket));
    }
    // Reached after a served, a refused and a missing connection alike, so a true waitDone()
    // doesn't tell that the handler ran. Tests check status() or what the handler recorded.
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  void upgrade(tcp::socket socket) {
    beast::flat_buffer buffer;
    beast::http::request_parser<beast::http::buffer_body> parser;
    error_code ec;
    // Set before the upgrade's answer is written, so the small buffer is in force for the socket's
    // first byte.
    if (sendBuffer_ > 0) socket.set_option(net::socket_base::send_buffer_size(sendBuffer_), ec);
    // This may read past the end of the head. The surplus stays in `buffer`, which is moved into
    // acceptWebSocket() below, so frames that came along with the request are not lost.
    beast::http::read_header(socket, buffer, parser, ec);
    if (ec) return;
    const Request request = requestFrom(parser.get());
    int status = 0;
    // `status` is an output, filled for a refusal as well as for a success; it is published under
    // the lock together with the socket or the error, so a reader sees them as one result.
    auto ws = acceptWebSocket(std::move(socket), std::move(buffer), parser.get(), request, options_, responseHeaders_,
                              status);
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      status_ = status;
      if (ws) {
        socket_ = *ws;
      } else {
        refusal_ = ws.error();
      }
      stopping = stopping_;
      cv_.notify_all();
    }
    if (!ws) return;
    // The destructor looked for a socket before there was one. The handler still runs, but on a
    // closed socket, so a read() in it fails instead of waiting for a peer.
    if (stopping) (*ws)->closeNow();
    handler_(*ws);
    (*ws)->closeNow();
  }

  // Declared first and so destroyed last, because the acceptor and the upgraded socket work on it.
  // A test that keeps the pointer from waitSocket() must let go of it before the server is
  // destroyed.
  net::io_context io_;
  // Keeps run() from returning while no operation is pending, for instance between the accept and
  // the first read on the socket.
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  Handler handler_;
  WebSocketOptions options_;
  Headers responseHeaders_;
  const int sendBuffer_;
  std::promise<std::optional<tcp::socket>> accepted_;

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  bool done_ = false;
  bool stopping_ = false;
  int status_ = 0;
  std::optional<Error> refusal_;
  std::shared_ptr<WebSocket> socket_;

  std::vector<std::thread> ioThreads_;
  std::thread handlerThread_;
};

// A fault must fail the test, not hang it: past twice the step timeout the connection `fd` is
// shut down, which ends any blocking call on it.
class Watchdog {
 public:
  // Destroying the Watchdog requests a stop and joins the thread, and the stop token wakes the
  // wait early, so a test that passes doesn't pay for the delay. The descriptor must stay open for
  // the Watchdog's whole life.
  explicit Watchdog(int fd)
      : thread_([fd](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          // The predicate stays false, so only a stop request or the time-out, 2 * 20 = 40
          // seconds, ends this wait. The check that follows tells the two apart.
          cv.wait_for(lock, stop, kStepTimeout * 2, [] { return false; });
          if (!stop.stop_requested()) ::shutdown(fd, SHUT_RDWR);
        }) {}

 private:
  std::jthread thread_;
};

// The result of one blocking read. `text` and `data` count only when `ec` is empty.
struct Received {
  error_code ec;
  bool text = false;
  std::string data;
};

// The peer: Beast's WebSocket client, used blocking from the test thread.
class Client {
 public:
  // Connects and performs the handshake; `offer` goes out as Sec-WebSocket-Protocol.
  explicit Client(uint16_t port, std::string offer = {}) {
    // Connecting and the handshake report into the same field, so one check of handshakeError()
    // covers both. The watchdog needs a connected descriptor and starts before the handshake, the
    // first step that waits for an answer from the server.
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), handshakeError_);
    if (handshakeError_) return;
    watchdog_.emplace(ws_.next_layer().native_handle());
    // `offer` is captured by value because the stream stores this function and runs it later, when
    // it builds the handshake request.
    ws_.set_option(websocket::stream_base::decorator([offer](websocket::request_type& req) {
      if (!offer.empty()) req.set(beast::http::field::sec_websocket_protocol, offer);
    }));
    ws_.handshake(response_, "127.0.0.1", "/ws", handshakeError_);
  }

  websocket::stream<tcp::socket>& ws() { return ws_; }
  const error_code& handshakeError() const { return handshakeError_; }
  const websocket::response_type& response() const { return response_; }

  [[nodiscard]] error_code send(std::string_view data, bool text = true) {
    error_code ec;
    // The text flag is a setting of the stream that lasts until changed. It is set for every
    // message, or a text sent after a binary one would go out as binary.
    ws_.text(text);
    ws_.write(net::buffer(data.data(), data.size()), ec);
    return ec;
  }

  // Returns one whole message. Beast handles control frames only inside a read: a ping or close
  // frame from the server is answered while a test is in here, and control callbacks run on the
  // calling thread. A test that expects the client to react must therefore call this.
  Received receive() {
    Received r;
    beast::flat_buffer buffer;
    ws_.read(buffer, r.ec);
    r.text = ws_.got_text();
    r.data = beast::buffers_to_string(buffer.data());
    return r;
  }

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  websocket::response_type response_;
  error_code handshakeError_;
  std::optional<Watchdog> watchdog_;  // last: stops before the socket closes
};

// A peer on a bare TCP socket that does what a client library would not: claim a length it never
// sends, stop reading, read at its own pace. `receiveBuffer` (0: the system's) is set before
// connecting, so the window it offers stays that small.
class RawPeer {
 public:
  explicit RawPeer(uint16_t port, int receiveBuffer = 0) {
    socket_.open(tcp::v4(), error_);
    if (!error_ && receiveBuffer > 0) socket_.set_option(net::socket_base::receive_buffer_size(receiveBuffer), error_);
    if (!error_) socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), error_);
    if (error_) return;
    // Started before the request is sent, so that the exchange of heads below can't hang the test
    // either.
    watchdog_.emplace(socket_.native_handle());
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    net::write(socket_, net::buffer(request), error_);
    if (error_) return;
    beast::http::response_parser<beast::http::empty_body> parser;
    beast::http::read_header(socket_, buffer_, parser, error_);
    // An answer that parses but isn't 101 is turned into an error, so callers have a single value
    // to check.
    if (!error_ && parser.get().result_int() != 101) error_ = beast::http::error::bad_status;
  }

  // Empty iff the upgrade succeeded.
  const error_code& error() const { return error_; }

  // Sends the bytes as they are; the caller has to supply a complete frame header and the mask
  // that a client's frames need.
  [[nodiscard]] error_code write(std::string_view bytes) {
    error_code ec;
    net::write(socket_, net::buffer(bytes.data(), bytes.size()), ec);
    return ec;
  }

  // At most `max` bytes, at least one unless `ec` is set; what came in behind the answer's head first.
  std::string read(std::size_t max, error_code& ec) {
    ec = {};
    // The socket is read only when the buffer is empty, so a read never waits while there are
    // bytes to hand out. On failure read_some() gives 0, commit(0) adds nothing, and the caller
    // gets an empty string with `ec` set.
    if (buffer_.size() == 0) buffer_.commit(socket_.read_some(buffer_.prepare(max), ec));
    const std::size_t n = std::min(max, buffer_.size());
    std::string out = beast::buffers_to_string(beast::buffers_prefix(n, buffer_.data()));
    buffer_.consume(n);
    return out;
  }

  // Exactly `n` bytes, or fewer if the connection ended first.
  std::string readExactly(std::size_t n, error_code& ec) {
    std::string out;
    while (out.size() < n) {
      // Asks for just what is missing, so bytes beyond `n` are left for the next read.
      out += read(n - out.size(), ec);
      if (ec) break;
    }
    return out;
  }

 private:
  net::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
  error_code error_;
  std::optional<Watchdog> watchdog_;  // last: stops before the socket closes
};

// Ends at the first failed read or write, dropping the error. A test that needs the reason calls
// read() again afterwards.
void echo(const std::shared_ptr<WebSocket>& ws) {
  for (;;) {
    auto message = ws->read();
    if (!message) return;
    if (!ws->write(message->type, message->data)) return;
  }
}

// A one-shot signal between the test thread and a handler.
class Latch {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool wait() {
    // Once open it stays open, so a signal given before the wait starts isn't lost. False means
    // that the step timed out, and the caller must not go on as if the signal had come.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kStepTimeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Byte i is (i * 31 + seed) mod 256, so seed 7 gives 7, 38, 69 and so on. The sequence repeats
// after 256 bytes, which exposes damage and shifts by other distances, and the receiver can
// rebuild the data from size and seed. Seeds that differ by a multiple of 256 give the same bytes.
std::string patterned(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

TEST(WebSocketTest, EchoesTextAndBinary) {
  UpgradeServer server(echo);
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
  // The client can see the 101 before the server's thread has stored its status. Waiting for the
  // socket first makes the check of status() below dependable.
  ASSERT_TRUE(server.waitSocket());
  EXPECT_EQ(server.status(), 101);

  struct Case {
    const char* name;
    bool text;
    std::string data;
  };
  const Case cases[] = {
      {"text", true, "héllo 世界 😀"},
      {"binary with NUL and 0xFF", false, std::string("\0\xff\x01", 3)},
      {"empty text", true, ""},
      {"1 MiB binary", false, patterned(1 << 20, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(client.send(c.data, c.text));
    Received got = client.receive();
    ASSERT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.text, c.text);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a megabyte of data.
    EXPECT_TRUE(got.data == c.data) << "payload differs, size " << got.data.size();
  }
}

TEST(WebSocketTest, ConcurrentWritersKeepEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 500;
  // Mostly small, with a large one now and then so writes are split by the kernel.
  auto payload = [](int thread, int seq) {
    // For 500 messages this gives ten large ones per thread, at 0, 50, 100 and so on. The others
    // vary with both numbers: thread 2, message 1 has (37 + 22) % 3000 = 59 bytes.
    const std::size_t size = seq % 50 == 0 ? 100'000 : static_cast<std::size_t>((seq * 37 + thread * 11) % 3000);
    return fmt::format("{}:{}:", thread, seq) + patterned(size, static_cast<unsigned>(thread * 1000 + seq));
  };
  std::atomic<int> failures{0};
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    {
      // The inner scope ends with the jthreads joining, so the read() after it starts only when
      // the writers are done.
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          for (int i = 0; i < kMessages; ++i) {
            if (!ws->writeBinary(payload(t, i))) ++failures;
          }
        });
      }
    }
    // Dropping the socket now could discard what the client has not read yet.
    (void)ws->read();
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();

  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kMessages; ++n) {
    Received got = client.receive();
    ASSERT_FALSE(got.ec) << "after " << n << " messages: " << got.ec.message();
    int thread = -1;
    int seq = -1;
    // The text prefix comes ahead of the pattern, so the scan finds both numbers even though the
    // pattern may contain NUL bytes. They are then used to rebuild the expected payload.
    ASSERT_EQ(std::sscanf(got.data.c_str(), "%d:%d:", &thread, &seq), 2) << "message " << n;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << thread;
    // Order is required within a thread only; messages of different threads may interleave in any
    // way.
    ASSERT_EQ(seq, next[thread]) << "thread " << thread << " out of order";
    ASSERT_TRUE(got.data == payload(thread, seq)) << "thread " << thread << " message " << seq << " damaged";
    ++next[thread];
  }
  // This is what the handler's last read() waits for; without it the handler would stay there and
  // waitDone() would time out.
  ASSERT_FALSE(client.send("done"));
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(failures.load(), 0);
}

TEST(WebSocketTest, PingReachesThePongHandler) {
  std::optional<std::string> pong;
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    std::mutex mu;
    std::condition_variable cv;
    ws->setPongHandler([&](std::string_view payload) {
      {
        std::lock_guard lock(mu);
        pong = std::string(payload);
      }
      cv.notify_all();
    });
    if (!ws->ping("are you there")) return;
    {
      // The handler waits here without calling read(), so the pong has to be received and reported
      // by the I/O threads alone.
      std::unique_lock lock(mu);
      cv.wait_for(lock, kStepTimeout, [&] { return pong.has_value(); });
    }
    // The callback refers to `mu` and `cv`, which are locals of this handler, so it is removed
    // before they go out of scope.
    ws->setPongHandler(nullptr);
    (void)ws->writeText("answered");
    (void)ws->read();
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
  std::string pinged;
  // Set before the first receive(), since the ping is handled inside it. The callback runs on the
  // test's thread, so `pinged` needs no lock.
  client.ws().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) pinged = std::string(view(payload));
  });

  // The client answers the ping while it reads.
  Received got = client.receive();
  ASSERT_FALSE(got.ec) << got.ec.message();
  EXPECT_EQ(got.data, "answered");
  EXPECT_EQ(pinged, "are you there");
  ASSERT_FALSE(client.send("bye"));
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(pong, "are you there");
}

TEST(WebSocketTest, PeerPingIsAnsweredWhileReadWaits) {
  UpgradeServer server(echo);
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
  std::vector<std::string> events;
  client.ws().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) events.push_back("pong " + std::string(view(payload)));
  });

  error_code ec;
  client.ws().ping("p1", ec);
  ASSERT_FALSE(ec) << ec.message();
  // The client notices the pong only while it reads, and receive() returns only for a message. The
  // echo of this text gives it one, and the callback records the pong on the way.
  ASSERT_FALSE(client.send("after"));
  Received got = client.receive();
  ASSERT_FALSE(got.ec) << got.ec.message();
  events.push_back("message " + got.data);
  // The ping was sent first and must be answered first. Were it left until the handler came back
  // to read(), the order could differ.
  EXPECT_EQ(events, (std::vector<std::string>{"pong p1", "message after"}));
}

TEST(WebSocketTest, OversizedMessageClosesWith1009) {
  constexpr std::size_t kDefault = WebSocketOptions::kDefaultReadLimit;
  struct Case {
    const char* name;
    std::optional<std::size_t> inOptions;  // else the default options
    std::optional<std::size_t> set;        // setReadLimit() once the socket is open
    std::size_t limit;                     // the limit that must hold
  };
  const Case cases[] = {
      {"options", 1024, std::nullopt, 1024},
      {"setReadLimit", std::nullopt, 1024, 1024},
      {"default", std::nullopt, std::nullopt, kDefault},
      {"zero in options means the default", 0, std::nullopt, kDefault},
      {"setReadLimit zero means the default", 1024, 0, kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> readError;
    WebSocketOptions options;
    // Without a value the field keeps its initial setting; that differs from an explicit zero,
    // which is a case of its own.
    if (c.inOptions) options.readLimit = *c.inOptions;
    UpgradeServer server(
        [&](const std::shared_ptr<WebSocket>& ws) {
          if (c.set) ws->setReadLimit(*c.set);
          (void)ws->writeText("ready");  // sent after the limit applies: the strand runs in order
          echo(ws);
          // echo() ended on the failed read without keeping its error. Reading again relies on the
          // failure being remembered: the same reason must come back and not a wait for more data.
          auto last = ws->read();
          if (!last) readError = last.error();
        },
        options);
    Client client(server.port());
    ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
    ASSERT_EQ(client.receive().data, "ready");

    // Both sides of the boundary are tried on one connection: with a limit of 1024, 1024 bytes are
    // echoed and 1025 end it. The first message also shows that a message that fits doesn't use up
    // the allowance of the next.
    ASSERT_FALSE(client.send(std::string(c.limit, 'a')));
    Received atLimit = client.receive();
    ASSERT_FALSE(atLimit.ec) << atLimit.ec.message();
    EXPECT_EQ(atLimit.data.size(), c.limit);

    ASSERT_FALSE(client.send(std::string(c.limit + 1, 'b')));
    Received over = client.receive();
    // Beast reports `closed` only when a close frame was received, so this tells an orderly
    // refusal from a dropped connection, which would carry no code.
    EXPECT_EQ(over.ec, websocket::error::closed) << over.ec.message() << ", got " << over.data.size() << " bytes";
    EXPECT_EQ(client.ws().reason().code, 1009);
    ASSERT_TRUE(server.waitDone());
    ASSERT_TRUE(readError.has_value());
    EXPECT_NE(readError->message().find("read limit"), std::string::npos) << readError->message();
  }
}

TEST(WebSocketTest, FrameClaimingAHugeLengthIsRefusedFromItsHeader) {
  constexpr std::size_t kSent = 8 << 20;  // of the claimed 4 GiB
  std::optional<Error> readError;
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    auto r = ws->read();
    if (!r) readError = r.error();
  });
  const std::string chunk(64 << 10, 'x');  // allocated before the first figure
  RawPeer peer(server.port());
  ASSERT_FALSE(peer.error()) << peer.error().message();
  // Client and server share this process, so the figure covers both. It is taken after the
  // upgrade, which leaves the cost of setting up the connection out of the difference.
  const long before = test::statusKb("VmRSS");

  // A binary frame claiming 2^32 bytes, masked with a zero key so the payload goes as it is.
  const std::string header("\x82\xff\x00\x00\x00\x01\x00\x00\x00\x00" "\x00\x00\x00\x00", 14);
  // The header is 14 bytes: 2 fixed ones, 8 for the length and 4 for the mask. The second byte
  // holds the mask bit and the marker 127, which says that a 64-bit length follows.
  error_code sendError = peer.write(header);
  std::size_t sent = 0;
  // At most 8 MiB / 64 KiB = 128 chunks. Ending early is expected and is no failure of the test,
  // so `sendError` isn't checked afterwards.
  while (!sendError && sent < kSent) {
    sendError = peer.write(chunk);  // fails once the server has hung up
    if (!sendError) sent += chunk.size();
  }
  error_code readEc;
  const std::string answer = peer.readExactly(4, readEc);
  const long after = test::statusKb("VmRSS");
  RecordProperty("VmRSSBeforeKiB", std::to_string(before));
  RecordProperty("VmRSSAfterKiB", std::to_string(after));
  RecordProperty("PayloadSentBytes", std::to_string(sent));

  // The payload of the close frame is its code in network order: 0x03f1 = 3 * 256 + 241 = 1009.
  EXPECT_EQ(answer, std::string("\x88\x02\x03\xf1", 4)) << "a close frame with 1009; " << readEc.message();
  // A server that stored the payload could grow by up to 8192 KiB here; the 2048 KiB bound leaves
  // room for ordinary noise and still catches that.
  EXPECT_LT(after - before, 2048) << "VmRSS " << before << " kB before, " << after << " kB after " << sent
                                  << " bytes of the payload";
  ASSERT_TRUE(server.waitDone());
  ASSERT_TRUE(readError.has_value());
  EXPECT_NE(readError->message().find("read limit"), std::string::npos) << readError->message();
}

// Small enough on both ends that a peer which stops reading stalls the server within a few writes.
constexpr int kSmallBuffer = 8 << 10;

TEST(WebSocketTest, WriteThePeerStopsTakingTimesOutAndFreesTheHandler) {
  constexpr auto kWriteTimeout = 300ms;
  constexpr int kMaxWrites = 4096;  // 16 MiB: far beyond what the kernels hold
  struct Outcome {
    std::optional<Error> write;
    Clock::duration stalledFor{};  // from the last write that went through to the one that failed
    std::optional<Error> laterWrite;
    std::optional<Error> laterRead;
    Clock::duration laterTook{};
  } outcome;
  // Atomic because the test's thread watches it while the handler runs. `outcome` can be plain,
  // being read only after waitDone().
  std::atomic<int> written{0};
  WebSocketOptions options;
  options.writeTimeout = kWriteTimeout;
  // A sanitizer's runtime starts a thread of its own at the first thread creation: have it running
  // before the baseline is taken.
  std::thread([] {}).join();
  const int threadsBefore = test::steadyThreadCount();
  int threadsWriting = 0;
  {
    // The scope around the server matters: the threads of server and peer have ended when it
    // closes, and only then can the count return to the baseline.
    UpgradeServer server(
        [&](const std::shared_ptr<WebSocket>& ws) {
          const std::string chunk(4 << 10, 'o');
          // Renewed after each write that went through, so the time measured is the stall itself
          // and leaves out the writes that filled the buffers.
          Clock::time_point lastWritten = Clock::now();
          for (int i = 0; i < kMaxWrites; ++i) {
            auto w = ws->writeBinary(chunk);
            if (!w) {
              outcome.write = w.error();
              break;
            }
            lastWritten = Clock::now();
            ++written;
          }
          outcome.stalledFor = Clock::now() - lastWritten;
          // Both calls come after the time-out and are timed together. They must report the same
          // Timeout at once; waiting anew for a peer known to be stuck would hold the handler even
          // longer.
          const auto start = Clock::now();
          auto w = ws->writeText("after");
          if (!w) outcome.laterWrite = w.error();
          auto r = ws->read();
          if (!r) outcome.laterRead = r.error();
          outcome.laterTook = Clock::now() - start;
        },
        options, {}, kSmallBuffer);
    RawPeer peer(server.port(), kSmallBuffer);  // reads the answer's head, then nothing
    ASSERT_FALSE(peer.error()) << peer.error().message();
    // After a first write the server's I/O threads, the handler's thread and the peer's watchdog
    // exist, so the count taken next includes them.
    ASSERT_TRUE(test::waitUntil([&] { return written.load() > 0; }, kStepTimeout));
    threadsWriting = threadCount();
    RecordProperty("ThreadsBefore", threadsBefore);
    RecordProperty("ThreadsWhileWriting", threadsWriting);

    ASSERT_TRUE(server.waitDone()) << "the handler is still in write() after " << written.load() << " writes";
    ASSERT_TRUE(outcome.write.has_value()) << "every write went through";
    EXPECT_EQ(outcome.write->kind(), ErrorKind::Timeout) << outcome.write->message();
    // With 300 ms the stall has to last between 225 ms and 2.3 s, which fails both a cut that
    // comes too soon and one that comes much too late.
    EXPECT_GE(outcome.stalledFor, kWriteTimeout * 3 / 4);
    EXPECT_LT(outcome.stalledFor, kWriteTimeout + 2s);
    ASSERT_TRUE(outcome.laterWrite.has_value());
    EXPECT_EQ(outcome.laterWrite->kind(), ErrorKind::Timeout) << outcome.laterWrite->message();
    ASSERT_TRUE(outcome.laterRead.has_value());
    EXPECT_EQ(outcome.laterRead->kind(), ErrorKind::Timeout) << outcome.laterRead->message();
    EXPECT_LT(outcome.laterTook, 1s);
    // The handler's thread has ended; nothing else is left running for the socket.
    EXPECT_TRUE(test::waitUntil([&] { return threadCount() <= threadsWriting - 1; }, kStepTimeout))
        << "threads: " << threadsBefore << " before, " << threadsWriting << " while writing, " << threadCount()
        << " after the handler returned";
    RecordProperty("ThreadsAfterTheHandler", threadCount());
  }
  // Threads may take a moment to vanish from the system's count even after a join, so this polls
  // instead of checking once.
  EXPECT_TRUE(test::waitUntil([&] { return threadCount() <= threadsBefore; }, kStepTimeout))
      << threadsBefore << " before, " << threadCount() << " after";
  RecordProperty("ThreadsAfter", threadCount());
  RecordProperty("StalledForMs",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(outcome.stalledFor).count()));
  RecordProperty("Writes", written.load());
}

TEST(WebSocketTest, WriteThePeerDrainsSlowlyIsNeverCut) {
  constexpr auto kWriteTimeout = 400ms;
  constexpr std::size_t kMessage = 512 << 10;
  constexpr std::size_t kFrame = 10 + kMessage;  // a server frame's header with a 64-bit length
  constexpr std::size_t kStep = 8 << 10;
  constexpr auto kPace = 25ms;
  // Starts as a failure, so a handler that never got to the write can't pass for one that
  // succeeded.
  Result<void> written = fail("not written");
  Clock::duration took{};
  WebSocketOptions options;
  options.writeTimeout = kWriteTimeout;
  UpgradeServer server(
      [&](const std::shared_ptr<WebSocket>& ws) {
        const auto start = Clock::now();
        written = ws->writeBinary(patterned(kMessage, 5));
        took = Clock::now() - start;
        (void)ws->read();  // until the peer hangs up
      },
      options, {}, kSmallBuffer);
  std::string received;
  {
    RawPeer peer(server.port(), kSmallBuffer);
    ASSERT_FALSE(peer.error()) << peer.error().message();
    // The pace is what is under test: each pause is far inside the time-out, all of them together
    // far beyond it, so only progress counted while the one write is in flight keeps it alive.
    auto next = Clock::now();
    // 524,298 bytes in steps of at most 8192 take at least 65 rounds, so at 25 ms each the
    // transfer lasts about 1.6 s, four times the time-out. The fixed number of rounds only keeps a
    // fault from looping on.
    for (int i = 0; i < 4096 && received.size() < kFrame; ++i) {
      next += kPace;
      // Sleeping until a point on a fixed schedule keeps the pace steady: time spent in one read
      // shortens the next pause and doesn't add to it.
      std::this_thread::sleep_until(next);
      error_code ec;
      // Capped at what is left of the frame, so the last round can't wait for bytes that will not
      // come.
      received += peer.read(std::min(kStep, kFrame - received.size()), ec);
      ASSERT_FALSE(ec) << ec.message() << " after " << received.size() << " bytes";
    }
  }
  // The peer's scope has ended and its connection with it, which is what lets the handler's last
  // read() return.
  ASSERT_TRUE(server.waitDone());
  ASSERT_TRUE(written.has_value()) << written.error().message();
  ASSERT_EQ(received.size(), kFrame);
  EXPECT_TRUE(received.substr(10) == patterned(kMessage, 5)) << "payload differs";
  // The write has to last more than 800 ms. It may end before the peer has read everything, as the
  // last bytes fit into the kernels' buffers.
  EXPECT_GT(took, kWriteTimeout * 2) << "the write must outlast the time-out for this test to prove anything";
}

TEST(WebSocketTest, ReadDeadlineFailsWithTimeoutAndDropsTheConnection) {
  struct Outcome {
    std::optional<Error> first;
    std::optional<Error> second;
    Clock::duration waited{};
    // Starts out true, so the check below fails unless the handler has really asked the socket.
    bool openAfter = true;
  } outcome;
  constexpr auto kDeadline = 200ms;
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    const auto start = Clock::now();
    ws->setReadDeadline(start + kDeadline);
    auto first = ws->read();
    outcome.waited = Clock::now() - start;
    if (!first) outcome.first = first.error();
    // The deadline isn't moved, so this second read shows that a time-out is final: it fails again
    // with Timeout and doesn't report a different cause now that the connection is gone.
    auto second = ws->read();
    if (!second) outcome.second = second.error();
    outcome.openAfter = ws->isOpen();
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();

  // The client sends nothing during the test. It just waits here until the server drops the
  // connection.
  Received got = client.receive();
  EXPECT_TRUE(got.ec) << "the connection stayed up";
  EXPECT_EQ(client.ws().reason().code, websocket::close_code::none) << "dropped without a close frame";
  ASSERT_TRUE(server.waitDone());
  ASSERT_TRUE(outcome.first.has_value());
  EXPECT_EQ(outcome.first->kind(), ErrorKind::Timeout) << outcome.first->message();
  EXPECT_GE(outcome.waited, kDeadline);
  ASSERT_TRUE(outcome.second.has_value());
  EXPECT_EQ(outcome.second->kind(), ErrorKind::Timeout);
  EXPECT_FALSE(outcome.openAfter);
}

TEST(WebSocketTest, PongHandlerMovingTheDeadlineKeepsReadWaiting) {
  constexpr auto kFirstDeadline = 1s;
  Result<WebSocketMessage> late = fail("not read");
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    const auto start = Clock::now();
    ws->setReadDeadline(start + kFirstDeadline);
    // The pong arrives while read() is already waiting for the first deadline. The new one, 20
    // seconds away, must reach that waiting call; a deadline looked at only when read() starts
    // would still fail it after 1 s.
    ws->setPongHandler([&ws](std::string_view) { ws->setReadDeadline(Clock::now() + kStepTimeout); });
    if (!ws->ping()) return;
    // Past the first deadline, ask the client for its message.
    std::jthread prompt([&ws, promptAt = start + kFirstDeadline + 300ms] {
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock lock(mu);
      cv.wait_until(lock, promptAt, [] { return false; });
      (void)ws->writeText("go");
    });
    // The client sends nothing before it sees "go", written 1.3 s after the start. A message
    // returned here therefore proves that the wait went past the first deadline of 1 s.
    late = ws->read();
    // The callback uses the handler's `ws` by reference, so it must not be called once the handler
    // has returned.
    ws->setPongHandler(nullptr);
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();

  Received go = client.receive();  // answers the ping meanwhile
  ASSERT_FALSE(go.ec) << go.ec.message();
  ASSERT_EQ(go.data, "go");
  ASSERT_FALSE(client.send("late"));
  ASSERT_TRUE(server.waitDone());
  ASSERT_TRUE(late.has_value()) << late.error().message();
  EXPECT_EQ(late->data, "late");
}

TEST(WebSocketTest, PeerCloseFrameFailsReadWithClosedAndItsCode) {
  struct Case {
    const char* name;
    websocket::close_reason sent;
    uint16_t code;
    std::string message;
  };
  // The last case sends a close frame without a code. 1005 is the value reserved for reporting
  // that, and it isn't sent on the wire.
  const Case cases[] = {
      {"code and reason", websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"), 4001,
       "websocket: close 4001: bye"},
      {"normal", websocket::close_reason(websocket::close_code::normal), 1000, "websocket: close 1000 (normal)"},
      {"no status", websocket::close_reason(), 1005, "websocket: close 1005 (no status)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> readError;
    std::optional<uint16_t> code;
    std::optional<Error> writeError;
    UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
      auto r = ws->read();
      if (!r) readError = r.error();
      // Read after the failed read(), when the peer's close frame has been processed. The
      // comparison below also fails if no code was recorded.
      code = ws->closeCode();
      auto w = ws->writeText("too late");
      if (!w) writeError = w.error();
    });
    Client client(server.port());
    ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
    error_code ec;
    // Blocks until the server's close frame comes back, so success here means that the server
    // answered while its handler was in or past read().
    client.ws().close(c.sent, ec);
    EXPECT_FALSE(ec) << "the close handshake completes: " << ec.message();
    ASSERT_TRUE(server.waitDone());
    ASSERT_TRUE(readError.has_value());
    EXPECT_EQ(readError->kind(), ErrorKind::Closed);
    EXPECT_EQ(readError->message(), c.message);
    EXPECT_EQ(code, c.code);
    ASSERT_TRUE(writeError.has_value());
    EXPECT_EQ(writeError->kind(), ErrorKind::Closed) << writeError->message();
  }
}

TEST(WebSocketTest, CloseNowFromAnotherThreadUnblocksRead) {
  std::optional<Error> readError;
  std::optional<Error> writeError;
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    // Its result races with closeNow(): the test only needs the bytes to reach the client.
    (void)ws->writeText("ready");
    auto r = ws->read();
    if (!r) readError = r.error();
    auto w = ws->writeText("after");
    if (!w) writeError = w.error();
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
  ASSERT_EQ(client.receive().data, "ready");

  // The test takes its own pointer, so the socket can be closed and queried from this thread even
  // after the handler has returned.
  std::shared_ptr<WebSocket> socket = server.waitSocket();
  ASSERT_TRUE(socket);
  socket->closeNow();
  // Closing twice is allowed: the second call must neither block nor disturb the first.
  socket->closeNow();
  ASSERT_TRUE(server.waitDone());
  ASSERT_TRUE(readError.has_value());
  EXPECT_EQ(readError->kind(), ErrorKind::Closed) << readError->message();
  // Only that the write failed is required here; which error it gives is left open.
  ASSERT_TRUE(writeError.has_value());
  EXPECT_FALSE(socket->isOpen());

  Received got = client.receive();
  EXPECT_TRUE(got.ec);
  EXPECT_EQ(client.ws().reason().code, websocket::close_code::none) << "dropped without a close frame";
}

TEST(WebSocketTest, CloseNowAfterTheIoContextStoppedDoesNotBlock) {
  Latch written;
  Latch ioStopped;
  std::optional<Error> writeError;
  std::optional<Error> readError;
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    // A read is pending when the I/O stops; no write may be, as its completion would never run.
    (void)ws->writeText("ready");
    // Opened after writeText() has returned, so the write is complete before the test stops the
    // I/O.
    written.open();
    if (!ioStopped.wait()) return;
    // From here on no completion can run. A call that waited for one would block for good and make
    // the waitDone() below time out.
    ws->closeNow();
    ws->closeNow();
    auto w = ws->writeText("never sent");
    if (!w) writeError = w.error();
    auto r = ws->read();
    if (!r) readError = r.error();
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
  ASSERT_TRUE(written.wait());

  // The I/O threads are joined before the latch opens, so the handler can't still meet a running
  // io_context.
  server.stopIo();
  ioStopped.open();
  ASSERT_TRUE(server.waitDone());
  ASSERT_TRUE(writeError.has_value());
  EXPECT_EQ(writeError->kind(), ErrorKind::Closed);
  ASSERT_TRUE(readError.has_value());
  EXPECT_EQ(readError->kind(), ErrorKind::Closed);
}

TEST(WebSocketTest, CloseSendsCodeAndReason) {
  Clock::duration took{};
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    // Written first to show that closing doesn't overtake a message: the client must receive
    // "before" and then the close frame.
    if (!ws->writeText("before")) return;
    const auto start = Clock::now();
    ws->close(4000, "done");
    took = Clock::now() - start;
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();

  Received before = client.receive();
  EXPECT_EQ(before.data, "before");
  Received got = client.receive();  // Beast answers the close frame here
  EXPECT_EQ(got.ec, websocket::error::closed) << got.ec.message();
  EXPECT_EQ(client.ws().reason().code, 4000);
  const auto& reason = client.ws().reason().reason;
  EXPECT_EQ(std::string_view(reason.data(), reason.size()), "done");
  ASSERT_TRUE(server.waitDone());
  // The answered handshake ends close() at once, not at its time limit.
  EXPECT_LT(took, 800ms);
}

TEST(WebSocketTest, CloseGivesUpOnAPeerThatNeverAnswers) {
  Clock::duration took{};
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    const auto start = Clock::now();
    ws->close(close_code::kGoingAway);
    took = Clock::now() - start;
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();

  // The client reads nothing until the server is done.
  ASSERT_TRUE(server.waitDone());
  // The client isn't reading, so Beast can't answer the close frame, and close() has to end by a
  // limit of its own. Three seconds is far below the 20 s of waitDone(), so a slow end is told
  // apart from a hang.
  EXPECT_LT(took, 3s);
  // The client may still find the close frame or just the end of the connection, and both count as
  // an error.
  Received got = client.receive();
  EXPECT_TRUE(got.ec) << "the connection is gone";
}

TEST(WebSocketTest, MessagesQueuedWhileTheHandlerIsBusyArriveInOrder) {
  constexpr int kMessages = 300;
  auto message = [](int i) { return fmt::format("{}:", i) + patterned(1000, static_cast<unsigned>(i)); };
  Latch backlog;
  std::string verdict;
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    // Holds back the first read() until a good number of messages are on their way.
    if (!backlog.wait()) return;
    verdict = "ok";
    for (int i = 0; i < kMessages; ++i) {
      auto got = ws->read();
      // The failed result is tested first, so `data` is looked at only when there is a message.
      // The first difference ends the loop, and the client gets its description as the verdict.
      if (!got || got->data != message(i)) {
        verdict = fmt::format("message {} {}", i, got ? "differs" : got.error().message());
        break;
      }
    }
    (void)ws->writeText(verdict);
    (void)ws->read();
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();

  // Far more than the server reads ahead: the rest waits in TCP until the handler reads.
  std::atomic<int> sent{0};
  // On its own thread, because a send may block once the buffers are full, and this thread must be
  // free to open the latch that gets the handler reading.
  std::jthread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (client.send(message(i), false)) return;
      ++sent;
    }
  });
  // 50 messages are about 50 KB, which have to go out while the handler reads nothing.
  ASSERT_TRUE(test::waitUntil([&] { return sent.load() >= 50; }, kStepTimeout));
  backlog.open();
  // Joined before receive(), as the client's stream must not be used by two threads at once.
  writer.join();
  EXPECT_EQ(sent.load(), kMessages);
  Received got = client.receive();
  ASSERT_FALSE(got.ec) << got.ec.message();
  EXPECT_EQ(got.data, "ok");
}

TEST(WebSocketTest, FrameSentWithTheUpgradeRequestIsNotLost) {
  UpgradeServer server(echo);
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  Watchdog watchdog(socket.native_handle());
  // The request and a masked text frame "early" in one write, before any answer.
  std::string bytes =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  const std::string payload = "early";
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  // 0x81 marks a final text frame. The next byte is 0x80 | 5 = 0x85: the mask bit, which a client
  // must set, and the length.
  bytes += '\x81';
  bytes += static_cast<char>(0x80 | payload.size());
  bytes.append(reinterpret_cast<const char*>(mask), 4);
  // Byte i is combined with mask byte i % 4, so 'e', 0x65, goes out as 0x65 ^ 0x11 = 0x74 and the
  // fifth byte uses the first mask byte again.
  for (std::size_t i = 0; i < payload.size(); ++i) bytes += static_cast<char>(payload[i] ^ mask[i % 4]);
  net::write(socket, net::buffer(bytes));

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::empty_body> parser;
  error_code ec;
  beast::http::read_header(socket, buffer, parser, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(parser.get().result_int(), 101);
  // The echo may already have come in together with the answer's head, so the buffer is checked
  // before the socket is read. A server's frame has no mask: 2 + 5 = 7 bytes are expected.
  while (buffer.size() < 2 + payload.size()) {
    const std::size_t n = socket.read_some(buffer.prepare(64), ec);
    ASSERT_FALSE(ec) << ec.message();
    buffer.commit(n);
  }
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "\x81\x05" + payload);
}

// ---- the upgrade's answers ----

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The defaults make up a valid request, so a case sets just the part it changes. `status` and
// `statusLine` have to be given for the parameterized test; requestText() doesn't use them.
struct UpgradeCase {
  std::string name;
  std::string method = "GET";
  std::string connection = "Upgrade";
  std::string upgrade = "websocket";
  std::string version = "13";
  std::optional<std::string> key = kKey;
  std::string origin = "http://panel.example";
  bool responseHasExtensions = false;
  int status = 0;
  std::string statusLine;
};

// Cases are named; the name is all a failure report needs.
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }

std::string requestText(const UpgradeCase& c) {
  std::string text = fmt::format("{} /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: {}\r\nUpgrade: {}\r\n", c.method,
                                 c.connection, c.upgrade);
  text += fmt::format("Sec-WebSocket-Version: {}\r\nOrigin: {}\r\n", c.version, c.origin);
  // Without a value the header is left out altogether, which is how the missing key is tried.
  if (c.key) text += fmt::format("Sec-WebSocket-Key: {}\r\n", *c.key);
  return text + "\r\n";
}

class WebSocketUpgradeTest : public testing::TestWithParam<UpgradeCase> {};

TEST_P(WebSocketUpgradeTest, AnswersAsExpected) {
  const UpgradeCase& c = GetParam();
  WebSocketOptions options;
  options.checkOrigin = [](std::string_view origin) { return origin != "http://evil.example"; };
  Headers responseHeaders;
  // Must show up in refusals as well as in the 101, so a handler's own headers are carried over in
  // both.
  responseHeaders.set("X-Request-Id", "7");
  if (c.responseHasExtensions) responseHeaders.set("Sec-WebSocket-Extensions", "x-custom");
  // The handler does nothing, so the connection ends right after a successful upgrade and only the
  // answer is under test.
  UpgradeServer server([](const std::shared_ptr<WebSocket>&) {}, options, responseHeaders);

  const std::string answer = test::rawExchange(server.port(), requestText(c));
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.status(), c.status);
  EXPECT_TRUE(answer.starts_with(c.statusLine + "\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nX-Request-Id: 7\r\n"), std::string::npos) << answer;
  if (c.status == 101) {
    EXPECT_FALSE(server.refusal().has_value());
    // The accept value is the Base64 of a SHA-1 over the key and a constant from the WebSocket
    // standard, so it fits kKey alone. A different key needs a different value here.
    EXPECT_NE(answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
        << answer;
    return;
  }
  ASSERT_TRUE(server.refusal().has_value());
  // The refusals share this kind, even the one answered with 500; the status is what tells them
  // apart.
  EXPECT_EQ(server.refusal()->kind(), ErrorKind::InvalidArgument);
  EXPECT_NE(answer.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
  // "HTTP/1.1 123 " only measures the 13 characters before the reason phrase. "HTTP/1.1 403
  // Forbidden" gives "Forbidden", and the body is that phrase with a line feed.
  const std::string body = c.statusLine.substr(std::string("HTTP/1.1 123 ").size()) + "\n";
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketUpgradeTest,
    testing::Values(UpgradeCase{.name = "ValidRequest", .status = 101,
                                .statusLine = "HTTP/1.1 101 Switching Protocols"},
                    UpgradeCase{.name = "TokenListsAreSearched",
                                .connection = "keep-alive, Upgrade",
                                .version = "13, 8",
                                .status = 101,
                                .statusLine = "HTTP/1.1 101 Switching Protocols"},
                    UpgradeCase{.name = "MissingKey", .key = std::nullopt, .status = 400,
                                .statusLine = "HTTP/1.1 400 Bad Request"},
                    UpgradeCase{.name = "KeyNotSixteenBytes", .key = "c2hvcnQ=", .status = 400,
                                .statusLine = "HTTP/1.1 400 Bad Request"},
                    UpgradeCase{.name = "UnsupportedVersion", .version = "8", .status = 400,
                                .statusLine = "HTTP/1.1 400 Bad Request"},
                    UpgradeCase{.name = "NoUpgradeTokenInConnection", .connection = "keep-alive", .status = 400,
                                .statusLine = "HTTP/1.1 400 Bad Request"},
                    UpgradeCase{.name = "UpgradeToSomethingElse", .upgrade = "h2c", .status = 400,
                                .statusLine = "HTTP/1.1 400 Bad Request"},
                    UpgradeCase{.name = "PostMethod", .method = "POST", .status = 405,
                                .statusLine = "HTTP/1.1 405 Method Not Allowed"},
                    UpgradeCase{.name = "OriginRejected", .origin = "http://evil.example", .status = 403,
                                .statusLine = "HTTP/1.1 403 Forbidden"},
                    UpgradeCase{.name = "ExtensionsInResponseHeaders", .responseHasExtensions = true, .status = 500,
                                .statusLine = "HTTP/1.1 500 Internal Server Error"}),
    [](const testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

TEST(WebSocketTest, HandlerUpgradesThroughTheHttpServer) {
  std::atomic<int> refusedWith{0};
  test::TestServer server([&](Router& r) {
    r.get("/ws", [&](Context& ctx) {
      WebSocketOptions options;
      options.checkOrigin = [](std::string_view origin) { return origin != "http://evil.example"; };
      auto ws = ctx.upgradeWebSocket(options);
      if (!ws) {
        // The refusal has set the status on the context by the time the call returns, so the
        // handler can read it from there.
        refusedWith = ctx.status();
        return;
      }
      echo(*ws);
    });
  });
  {
    // The scope closes the client's connection, which makes echo() return and ends that request
    // before the refused one is sent.
    Client client(server.port());
    ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
    ASSERT_FALSE(client.send("through the server"));
    Received got = client.receive();
    ASSERT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.data, "through the server");
  }
  const std::string answer =
      test::rawExchange(server.port(), requestText(UpgradeCase{.origin = "http://evil.example"}));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
  // The answer can reach the client before the handler has stored the status, so the value is
  // polled.
  EXPECT_TRUE(test::waitUntil([&] { return refusedWith.load() == 403; }, kStepTimeout)) << refusedWith.load();
}

TEST(WebSocketTest, SubprotocolIsTheServersFirstChoiceTheClientOffers) {
  struct Case {
    const char* name;
    std::string offer;
    std::vector<std::string> mine;
    std::string fromResponseHeaders;
    std::string chosen;
  };
  // In the first case the client offers "b, a" and the server lists a before b, so a is chosen:
  // the server's order decides. The handler's own header is used in the last case, where no
  // protocols are configured.
  const Case cases[] = {
      {"server preference wins", "b, a", {"a", "b"}, "", "a"},
      {"no common protocol", "c", {"a", "b"}, "", ""},
      {"client offers none", "", {"a"}, "", ""},
      {"none configured: the handler's header", "chat", {}, "chat", "chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A starting value that differs from the empty string, so "no protocol chosen" isn't confused
    // with a handler that didn't run.
    std::string serverSide = "unset";
    WebSocketOptions options;
    options.subprotocols = c.mine;
    Headers responseHeaders;
    if (!c.fromResponseHeaders.empty()) responseHeaders.set("Sec-WebSocket-Protocol", c.fromResponseHeaders);
    UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) { serverSide = ws->subprotocol(); }, options,
                         responseHeaders);
    Client client(server.port(), c.offer);
    ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
    EXPECT_EQ(view(client.response()[beast::http::field::sec_websocket_protocol]), c.chosen);
    // With nothing chosen the header must be absent, which the comparison above can't tell from an
    // empty one.
    EXPECT_EQ(client.response().count(beast::http::field::sec_websocket_protocol), c.chosen.empty() ? 0u : 1u);
    ASSERT_TRUE(server.waitDone());
    EXPECT_EQ(serverSide, c.chosen);
  }
}

// ---- Utf8FrameWriter over a real socket ----

struct StreamCase {
  const char* name;
  std::vector<std::string> writes;
  bool flush;
  std::vector<std::string> frames;
};

// Some literals are split because a hex escape takes in every hex digit after it, and b is one:
// "\x80b" would be read as a single escape. In the first case "a" goes out at once while \xF0 is
// held; the second write completes the character, so the emoji and b share a frame.
const StreamCase kStreamCases[] = {
    {"emoji cut after 1 byte", {"a\xF0", "\x9F\x98\x80" "b"}, false, {"a", "😀b"}},
    {"emoji cut after 2 bytes: no empty frame", {"\xF0\x9F", "\x98\x80"}, false, {"😀"}},
    {"emoji cut after 3 bytes", {"x\xF0\x9F\x98", "\x80"}, false, {"x", "😀"}},
    {"one byte per write", {"\xE4", "\xB8", "\xAD"}, false, {"中"}},
    {"cut character never completed", {"a\xE6\x96", "b"}, false, {"a", "\xEF\xBF\xBD\xEF\xBF\xBD" "b"}},
    {"invalid bytes replaced", {"a\xFF" "b\x80"}, false, {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}},
    {"flush sends the held bytes replaced", {"ok\xF0\x9F\x98"}, true,
     {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
    {"flush with nothing held sends nothing", {"ok", ""}, true, {"ok"}},
};

TEST(Utf8FrameWriterTest, SplitsAcrossWritesBecomeWholeCharacters) {
  UpgradeServer server([](const std::shared_ptr<WebSocket>& ws) {
    // One case per request from the client; a binary frame marks the end of its frames.
    for (const StreamCase& c : kStreamCases) {
      // Waits for the client to ask for the case, which keeps both loops on the same row of the
      // table.
      if (!ws->read()) return;
      // A new writer per case, so bytes held at the end of one can't leak into the next.
      Utf8FrameWriter writer(ws);
      for (const std::string& bytes : c.writes) {
        if (!writer.write(bytes)) return;
      }
      if (c.flush && !writer.flush()) return;
      if (!ws->writeBinary("end")) return;
    }
    (void)ws->read();
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();

  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(client.send(c.name));
    std::vector<std::string> frames;
    for (;;) {
      Received got = client.receive();
      ASSERT_FALSE(got.ec) << got.ec.message();
      // Reading up to the binary marker also catches frames that are too many, which reading a
      // fixed number would miss.
      if (!got.text) break;
      frames.push_back(got.data);
    }
    EXPECT_EQ(frames, c.frames);
  }
  ASSERT_FALSE(client.send("done"));
  ASSERT_TRUE(server.waitDone());
}

// ---- event-driven use: startAsync, send, post ----

TEST(WebSocketAsyncTest, HandsOverEveryMessageInOrderPausesAndTellsTheEndOnce) {
  constexpr size_t kMessages = 12, kEarly = 6, kPauseAt = 8;
  struct Seen {
    std::mutex mu;
    std::vector<std::string> messages;
    std::vector<Error> ends;
    bool paused = false;
    int whilePaused = 0;  // messages handed over while the handler had paused
  } seen;
  Latch early, finished;
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    if (!early.wait()) return;  // the first messages are read before the handler takes over
    // startAsync() doesn't wait for messages, so the handler has to block afterwards: returning
    // would drop the socket. The callback gets messages and the final error alike, and its return
    // value says whether reading goes on. It runs alongside the test's thread, hence the lock.
    ws->startAsync({.onMessage = [&](Result<WebSocketMessage> m) {
      std::lock_guard lock(seen.mu);
      if (!m) {
        seen.ends.push_back(m.error());
        return false;
      }
      if (seen.paused) ++seen.whilePaused;
      seen.messages.push_back(m->data);
      // True at the eighth message only, so the callback returns false there. A message delivered
      // before the test clears the flag is counted as a breach of the pause.
      seen.paused = seen.messages.size() == kPauseAt;
      return !seen.paused;
    }});
    (void)finished.wait();
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
  auto count = [&] {
    std::lock_guard lock(seen.mu);
    return seen.messages.size();
  };
  for (size_t i = 0; i < kEarly; ++i) ASSERT_FALSE(client.send(fmt::format("m{}", i)));
  auto ws = server.waitSocket();
  ASSERT_TRUE(ws);
  early.open();
  // Messages 6 to 11 may arrive while the callback is being installed. The handover must neither
  // lose, repeat nor reorder any.
  for (size_t i = kEarly; i < kMessages; ++i) ASSERT_FALSE(client.send(fmt::format("m{}", i)));
  ASSERT_TRUE(test::waitUntil([&] { return count() == kPauseAt; }, kStepTimeout));
  {
    // Cleared before resumeReading(), since the next message may be delivered at once and would
    // otherwise count as handed over during the pause.
    std::lock_guard lock(seen.mu);
    seen.paused = false;
  }
  ws->resumeReading();
  ASSERT_TRUE(test::waitUntil([&] { return count() == kMessages; }, kStepTimeout));
  client.ws().close(websocket::close_code::going_away);
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(seen.mu);
    return !seen.ends.empty();
  }, kStepTimeout));
  finished.open();
  ASSERT_TRUE(server.waitDone());
  std::lock_guard lock(seen.mu);
  for (size_t i = 0; i < kMessages; ++i) EXPECT_EQ(seen.messages[i], fmt::format("m{}", i));
  EXPECT_EQ(seen.whilePaused, 0);
  // Checked after the handler has returned and its socket was dropped, so that this second ending
  // isn't reported as well.
  ASSERT_EQ(seen.ends.size(), 1u);
  EXPECT_EQ(seen.ends[0].kind(), ErrorKind::Closed) << seen.ends[0].message();
  EXPECT_EQ(ws->closeCode(), close_code::kGoingAway);
}

TEST(WebSocketAsyncTest, SendReportsAFullOutboxThenRoomAndCloseAfterSendsDeliversEverything) {
  constexpr size_t kFrame = 64 << 10;  // header: 2 bytes, then a 64-bit length
  constexpr size_t kWire = kFrame + 10;
  std::atomic<int> filledAfter{0};
  std::optional<Error> afterClose;
  Latch writable, finished;
  UpgradeServer server(
      [&](const std::shared_ptr<WebSocket>& ws) {
        ws->startAsync({.onMessage = [](Result<WebSocketMessage>) { return true; },
                        .onWritable = [&] { writable.open(); }});
        int sends = 0;
        for (;;) {
          // A result holding false says that the outbox is full, yet the frame was still taken:
          // the count below includes it. The loop also ends on an error, and after 65 sends in
          // case the limit is never reported.
          auto room = ws->send(MessageType::Binary, patterned(kFrame, static_cast<unsigned>(sends)));
          ++sends;
          if (!room || !*room || sends > 64) break;
        }
        // Stored once the loop is over, as a value above zero is the test's sign to start reading.
        filledAfter = sends;
        if (!writable.wait()) return;
        // Refuses new messages from now on while those already queued still go out, so "late" must
        // fail although the peer has yet to receive earlier frames.
        ws->closeAfterSends();
        auto late = ws->send(MessageType::Binary, "late");
        if (!late) afterClose = late.error();
        (void)finished.wait();
      },
      {}, {}, kSmallBuffer);
  RawPeer peer(server.port(), kSmallBuffer);  // takes nothing until the outbox is full
  ASSERT_FALSE(peer.error()) << peer.error().message();
  ASSERT_TRUE(test::waitUntil([&] { return filledAfter.load() > 0; }, kStepTimeout));
  // The kernels hold far less than one frame, so every send stayed queued until the limit.
  EXPECT_EQ(static_cast<size_t>(filledAfter.load()), WebSocket::kSendLimit / kFrame);
  std::string received;
  error_code ec;
  while (!ec) received += peer.read(64 << 10, ec);
  // An end of file and not a reset: a reset could have discarded frames that were still on their
  // way.
  EXPECT_EQ(ec, net::error::eof) << ec.message();
  finished.open();
  ASSERT_TRUE(server.waitDone());
  // Every frame, whole and in order, then the end without a close frame.
  ASSERT_EQ(received.size(), static_cast<size_t>(filledAfter.load()) * kWire);
  for (int i = 0; i < filledAfter.load(); ++i) {
    // A frame takes 65,536 + 10 = 65,546 bytes, so frame 2 starts at 131,092 and its payload at
    // 131,102. The seed is the frame's number, which exposes frames that are swapped or repeated.
    EXPECT_TRUE(received.substr(static_cast<size_t>(i) * kWire + 10, kFrame) == patterned(kFrame, static_cast<unsigned>(i)))
        << "frame " << i;
  }
  ASSERT_TRUE(afterClose);
  EXPECT_EQ(afterClose->kind(), ErrorKind::Closed);
}

TEST(WebSocketAsyncTest, APausedHandlerHearsOfAStalledPeerAndCloseNowDropsTheHandler) {
  constexpr auto kWriteTimeout = 300ms;
  // Sets the flag when the last pointer to it is gone, which makes the destruction of the callback
  // that holds it visible.
  struct Probe {
    explicit Probe(std::atomic<bool>* flag) : destroyed(flag) {}
    ~Probe() { *destroyed = true; }
    std::atomic<bool>* destroyed;
  };
  std::mutex mu;
  std::vector<Error> ends;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> posted{false};
  Latch paused, finished;
  WebSocketOptions options;
  options.writeTimeout = kWriteTimeout;
  UpgradeServer server(
      [&](const std::shared_ptr<WebSocket>& ws) {
        auto probe = std::make_shared<Probe>(&destroyed);
        ws->startAsync({.onMessage = [&, probe](Result<WebSocketMessage> m) {
          if (m) {
            paused.open();
            return false;  // no more reading: the stall must still be told
          }
          std::lock_guard lock(mu);
          ends.push_back(m.error());
          return false;
        }});
        // Leaves the callback with the only pointers to the probe, so the flag depends on the
        // socket alone.
        probe.reset();
        if (!paused.wait()) return;
        // Up to 4 MiB, far more than the small buffers take. The result's value, whether there is
        // room, is ignored on purpose; only an error ends the loop.
        for (int i = 0; i < 64; ++i) {
          if (!ws->send(MessageType::Binary, std::string(64 << 10, 's'))) break;
        }
        (void)finished.wait();
      },
      options, {}, kSmallBuffer);
  RawPeer peer(server.port(), kSmallBuffer);
  ASSERT_FALSE(peer.error()) << peer.error().message();
  ASSERT_FALSE(peer.write(std::string("\x81\x80\0\0\0\0", 6)));  // an empty text frame, masked
  // The error has to come from the write time-out, because the callback has paused reading and the
  // peer sends nothing more.
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard lock(mu);
    return !ends.empty();
  }, kStepTimeout));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].kind(), ErrorKind::Timeout) << ends[0].message();
  }
  auto ws = server.waitSocket();
  ASSERT_TRUE(ws);
  EXPECT_FALSE(destroyed.load()) << "the socket still holds its handler";
  ws->closeNow();
  // Checked without waiting, so closeNow() must have let go of the callback by the time it
  // returns. What the callback captured can then be destroyed without waiting for the socket's
  // end.
  EXPECT_TRUE(destroyed.load()) << "closeNow() kept the handler";
  ws->post([&] { posted = true; });  // closed: never runs
  finished.open();
  ASSERT_TRUE(server.waitDone());
  // With the I/O threads joined nothing can run the posted function later, which makes the check
  // that follows final.
  server.stopIo();
  EXPECT_FALSE(posted.load());
  std::lock_guard lock(mu);
  // Neither closeNow() nor the handler's return may report the end a second time.
  EXPECT_EQ(ends.size(), 1u);
}

}  // namespace
}  // namespace keldaro::http

#include "http/websocket.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

Request requestFrom(const beast::http::request_header<>& head) {
  Request request;
  request.method = std::string(view(head.method_string()));
  request.target = std::string(view(head.target()));
  request.versionMajor = static_cast<int>(head.version() / 10);
  request.versionMinor = static_cast<int>(head.version() % 10);
  for (const auto& field : head) request.headers.add(view(field.name_string()), view(field.value()));
  request.host = std::string(request.headers.get("Host"));
  return request;
}

// One upgrade served the way the HTTP server serves it: the head read on the accepted connection
// by the handler's thread, then acceptWebSocket() and the handler on that same thread, with the
// socket's I/O on an io_context of two threads. Once the handler returns the socket is dropped.
class UpgradeServer {
 public:
  using Handler = std::function<void(const std::shared_ptr<WebSocket>&)>;

  explicit UpgradeServer(Handler handler, WebSocketOptions options = {}, Headers responseHeaders = {})
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        handler_(std::move(handler)),
        options_(std::move(options)),
        responseHeaders_(std::move(responseHeaders)) {
    port_ = acceptor_.local_endpoint().port();
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec) {
        accepted_.set_value(std::nullopt);
      } else {
        accepted_.set_value(std::move(socket));
      }
    });
    for (int i = 0; i < 2; ++i) ioThreads_.emplace_back([this] { io_.run(); });
    handlerThread_ = std::thread([this] { serve(); });
  }

  ~UpgradeServer() {
    net::post(io_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    std::shared_ptr<WebSocket> socket;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      socket = socket_;
    }
    // A handler still waiting in read() returns.
    if (socket) socket->closeNow();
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
    cv_.wait_for(lock, kStepTimeout, [&] { return socket_ || done_; });
    return socket_;
  }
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
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  void upgrade(tcp::socket socket) {
    beast::flat_buffer buffer;
    beast::http::request_parser<beast::http::buffer_body> parser;
    error_code ec;
    beast::http::read_header(socket, buffer, parser, ec);
    if (ec) return;
    const Request request = requestFrom(parser.get());
    int status = 0;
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
    if (stopping) (*ws)->closeNow();
    handler_(*ws);
    (*ws)->closeNow();
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  Handler handler_;
  WebSocketOptions options_;
  Headers responseHeaders_;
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
  explicit Watchdog(int fd)
      : thread_([fd](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait_for(lock, stop, kStepTimeout * 2, [] { return false; });
          if (!stop.stop_requested()) ::shutdown(fd, SHUT_RDWR);
        }) {}

 private:
  std::jthread thread_;
};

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
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), handshakeError_);
    if (handshakeError_) return;
    watchdog_.emplace(ws_.next_layer().native_handle());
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
    ws_.text(text);
    ws_.write(net::buffer(data.data(), data.size()), ec);
    return ec;
  }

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
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kStepTimeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string patterned(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  return s;
}

TEST(WebSocketTest, EchoesTextAndBinary) {
  UpgradeServer server(echo);
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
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
    EXPECT_TRUE(got.data == c.data) << "payload differs, size " << got.data.size();
  }
}

TEST(WebSocketTest, ConcurrentWritersKeepEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 500;
  // Mostly small, with a large one now and then so writes are split by the kernel.
  auto payload = [](int thread, int seq) {
    const std::size_t size = seq % 50 == 0 ? 100'000 : static_cast<std::size_t>((seq * 37 + thread * 11) % 3000);
    return fmt::format("{}:{}:", thread, seq) + patterned(size, static_cast<unsigned>(thread * 1000 + seq));
  };
  std::atomic<int> failures{0};
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    {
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
    ASSERT_EQ(std::sscanf(got.data.c_str(), "%d:%d:", &thread, &seq), 2) << "message " << n;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << thread;
    ASSERT_EQ(seq, next[thread]) << "thread " << thread << " out of order";
    ASSERT_TRUE(got.data == payload(thread, seq)) << "thread " << thread << " message " << seq << " damaged";
    ++next[thread];
  }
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
      std::unique_lock lock(mu);
      cv.wait_for(lock, kStepTimeout, [&] { return pong.has_value(); });
    }
    ws->setPongHandler(nullptr);
    (void)ws->writeText("answered");
    (void)ws->read();
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
  std::string pinged;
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
  ASSERT_FALSE(client.send("after"));
  Received got = client.receive();
  ASSERT_FALSE(got.ec) << got.ec.message();
  events.push_back("message " + got.data);
  EXPECT_EQ(events, (std::vector<std::string>{"pong p1", "message after"}));
}

TEST(WebSocketTest, OversizedMessageClosesWith1009) {
  struct Case {
    const char* name;
    bool viaOptions;  // else setReadLimit() once the socket is open
  };
  for (const Case c : {Case{"options", true}, Case{"setReadLimit", false}}) {
    SCOPED_TRACE(c.name);
    std::optional<Error> readError;
    WebSocketOptions options;
    if (c.viaOptions) options.readLimit = 1024;
    UpgradeServer server(
        [&](const std::shared_ptr<WebSocket>& ws) {
          if (!c.viaOptions) ws->setReadLimit(1024);
          (void)ws->writeText("ready");  // sent after the limit applies: the strand runs in order
          echo(ws);
          auto last = ws->read();
          if (!last) readError = last.error();
        },
        options);
    Client client(server.port());
    ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
    ASSERT_EQ(client.receive().data, "ready");

    ASSERT_FALSE(client.send(std::string(1024, 'a')));
    Received atLimit = client.receive();
    ASSERT_FALSE(atLimit.ec) << atLimit.ec.message();
    EXPECT_EQ(atLimit.data.size(), 1024u);

    ASSERT_FALSE(client.send(std::string(1025, 'b')));
    Received over = client.receive();
    EXPECT_EQ(over.ec, websocket::error::closed) << over.ec.message();
    EXPECT_EQ(client.ws().reason().code, 1009);
    ASSERT_TRUE(server.waitDone());
    ASSERT_TRUE(readError.has_value());
    EXPECT_NE(readError->message().find("read limit"), std::string::npos) << readError->message();
  }
}

TEST(WebSocketTest, ReadDeadlineFailsWithTimeoutAndDropsTheConnection) {
  struct Outcome {
    std::optional<Error> first;
    std::optional<Error> second;
    Clock::duration waited{};
    bool openAfter = true;
  } outcome;
  constexpr auto kDeadline = 200ms;
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    const auto start = Clock::now();
    ws->setReadDeadline(start + kDeadline);
    auto first = ws->read();
    outcome.waited = Clock::now() - start;
    if (!first) outcome.first = first.error();
    auto second = ws->read();
    if (!second) outcome.second = second.error();
    outcome.openAfter = ws->isOpen();
  });
  Client client(server.port());
  ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();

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
    late = ws->read();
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
      code = ws->closeCode();
      auto w = ws->writeText("too late");
      if (!w) writeError = w.error();
    });
    Client client(server.port());
    ASSERT_FALSE(client.handshakeError()) << client.handshakeError().message();
    error_code ec;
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

  std::shared_ptr<WebSocket> socket = server.waitSocket();
  ASSERT_TRUE(socket);
  socket->closeNow();
  socket->closeNow();
  ASSERT_TRUE(server.waitDone());
  ASSERT_TRUE(readError.has_value());
  EXPECT_EQ(readError->kind(), ErrorKind::Closed) << readError->message();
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
    written.open();
    if (!ioStopped.wait()) return;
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
  EXPECT_LT(took, 3s);
  Received got = client.receive();
  EXPECT_TRUE(got.ec) << "the connection is gone";
}

TEST(WebSocketTest, MessagesQueuedWhileTheHandlerIsBusyArriveInOrder) {
  constexpr int kMessages = 300;
  auto message = [](int i) { return fmt::format("{}:", i) + patterned(1000, static_cast<unsigned>(i)); };
  Latch backlog;
  std::string verdict;
  UpgradeServer server([&](const std::shared_ptr<WebSocket>& ws) {
    if (!backlog.wait()) return;
    verdict = "ok";
    for (int i = 0; i < kMessages; ++i) {
      auto got = ws->read();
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
  std::jthread writer([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (client.send(message(i), false)) return;
      ++sent;
    }
  });
  ASSERT_TRUE(test::waitUntil([&] { return sent.load() >= 50; }, kStepTimeout));
  backlog.open();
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
  bytes += '\x81';
  bytes += static_cast<char>(0x80 | payload.size());
  bytes.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) bytes += static_cast<char>(payload[i] ^ mask[i % 4]);
  net::write(socket, net::buffer(bytes));

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::empty_body> parser;
  error_code ec;
  beast::http::read_header(socket, buffer, parser, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(parser.get().result_int(), 101);
  while (buffer.size() < 2 + payload.size()) {
    const std::size_t n = socket.read_some(buffer.prepare(64), ec);
    ASSERT_FALSE(ec) << ec.message();
    buffer.commit(n);
  }
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "\x81\x05" + payload);
}

// ---- the upgrade's answers ----

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";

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
  if (c.key) text += fmt::format("Sec-WebSocket-Key: {}\r\n", *c.key);
  return text + "\r\n";
}

class WebSocketUpgradeTest : public testing::TestWithParam<UpgradeCase> {};

TEST_P(WebSocketUpgradeTest, AnswersAsExpected) {
  const UpgradeCase& c = GetParam();
  WebSocketOptions options;
  options.checkOrigin = [](std::string_view origin) { return origin != "http://evil.example"; };
  Headers responseHeaders;
  responseHeaders.set("X-Request-Id", "7");
  if (c.responseHasExtensions) responseHeaders.set("Sec-WebSocket-Extensions", "x-custom");
  UpgradeServer server([](const std::shared_ptr<WebSocket>&) {}, options, responseHeaders);

  const std::string answer = test::rawExchange(server.port(), requestText(c));
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.status(), c.status);
  EXPECT_TRUE(answer.starts_with(c.statusLine + "\r\n")) << answer;
  EXPECT_NE(answer.find("\r\nX-Request-Id: 7\r\n"), std::string::npos) << answer;
  if (c.status == 101) {
    EXPECT_FALSE(server.refusal().has_value());
    EXPECT_NE(answer.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
        << answer;
    return;
  }
  ASSERT_TRUE(server.refusal().has_value());
  EXPECT_EQ(server.refusal()->kind(), ErrorKind::InvalidArgument);
  EXPECT_NE(answer.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << answer;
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
        refusedWith = ctx.status();
        return;
      }
      echo(*ws);
    });
  });
  {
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
  const Case cases[] = {
      {"server preference wins", "b, a", {"a", "b"}, "", "a"},
      {"no common protocol", "c", {"a", "b"}, "", ""},
      {"client offers none", "", {"a"}, "", ""},
      {"none configured: the handler's header", "chat", {}, "chat", "chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
      if (!ws->read()) return;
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
      if (!got.text) break;
      frames.push_back(got.data);
    }
    EXPECT_EQ(frames, c.frames);
  }
  ASSERT_FALSE(client.send("done"));
  ASSERT_TRUE(server.waitDone());
}

}  // namespace
}  // namespace keldaro::http

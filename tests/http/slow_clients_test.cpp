// The server against clients that stall: what they may cost, and when they are cut off.

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_server.h"
#include "http/router.h"
#include "served.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace keldaro::http {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::Served;
using test::waitUntil;


// Builds only the head, so a caller can announce more than it sends and leave the body stalled.
// With close set, the connection ends after the answer and a client's read() returns then instead
// of waiting out its time-out.
std::string uploadHead(std::size_t length, bool close = false) {
  return "POST /upload HTTP/1.1\r\nHost: x\r\n" + std::string(close ? "Connection: close\r\n" : "") +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(SlowClients, StalledBodiesHoldNoThreadEachAndANormalRequestIsServed) {
  Served server(
      [](Router& r) {
        r.post("/upload", test::answerBodySize);
        r.get("/hello", [](Context& ctx) { ctx.string(200, "hello"); });
      },
      {.ioTimeout = 3s});
  // This first request also makes the server start what it needs for one, so the count below is
  // not taken from an unused server.
  ASSERT_EQ(test::get(server.url("/hello")).body, "hello");
  const std::size_t before = test::threadCount();
  // Half send a head and nothing more; half send 100 KiB of their body, more than the server
  // reads ahead, and stall there.
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    std::string sent = uploadHead(1000000);
    if (i % 2 == 1) sent += std::string(100 * 1024, 'x');
    ASSERT_TRUE(clients.back()->send(sent));
  }
  auto res = test::get(server.url("/hello"));
  const std::size_t during = test::threadCount();
  std::cout << "[ figures  ] threads: " << before << " before, " << during << " with " << kClients
            << " stalled bodies\n";
  EXPECT_EQ(res.body, "hello");
  // At most the default 64 body readers, and a few more the pool keeps.
  EXPECT_LT(during, before + 64 + 16);

  // Each stalled client is cut off once it has sent nothing for the time-out.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  int closed = 0;
  for (auto& c : clients) {
    // All clients share one deadline, so the waits do not add up to 20 s each. Past the deadline a
    // client still gets 1 ms, enough to notice a close that has already happened.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    c->read(std::max(left, 1ms));
    closed += c->closed();
  }
  EXPECT_EQ(closed, kClients);
}

TEST(SlowClients, BodyReadersAreBoundedAndTheRestWaitTheirTurn) {
  // Counts handlers that have started, not finished, so it shows how many uploads were let in so
  // far.
  std::atomic<int> entered{0};
  Served server(
      [&](Router& r) {
        r.post("/upload", [&](Context& ctx) {
          ++entered;
          test::answerBodySize(ctx);
        });
        r.get("/hello", [](Context& ctx) { ctx.string(200, "hello"); });
      },
      {.bodyReaders = 2});
  constexpr std::size_t kBody = 1 << 20;
  // Above the 100 KiB that already exceeds what the server reads ahead, so these uploads need a
  // body reader while most of the body is still missing.
  const std::string part(128 * 1024, 'x');
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->send(uploadHead(kBody, true) + part));
  }
  ASSERT_TRUE(waitUntil([&] { return entered == 2; }));
  // A request without a body is not held up, and the third upload still waits.
  EXPECT_EQ(test::get(server.url("/hello")).body, "hello");
  // Checked after a full round trip, which gave a third handler time to start if the limit did not
  // hold.
  EXPECT_EQ(entered, 2);
  // Whichever two are reading, the first whole body frees a place. The waiting one reads
  // nothing yet, so each client sends on its own thread.
  std::vector<std::future<bool>> rest;
  // Each thread sends the remaining 1048576 - 131072 = 917504 bytes. The futures are declared
  // after the clients, so if an assertion returns early their destructors wait for the threads
  // before the sockets go away.
  for (auto& c : clients) {
    rest.push_back(std::async(std::launch::async,
                              [&c, n = kBody - part.size()] { return c->send(std::string(n, 'x'), 10s); }));
  }
  ASSERT_TRUE(waitUntil([&] { return entered == 3; }));
  for (auto& r : rest) EXPECT_TRUE(r.get());
  for (auto& c : clients) EXPECT_TRUE(c->read(5s).ends_with("\r\n\r\n" + std::to_string(kBody)));
}

// Short time-outs, so that a test sees them pass.
constexpr auto kIoTimeout = 400ms;
// Three times the I/O time-out, so a connection closed at 400 ms by the wrong limit is told apart
// from one closed for being idle.
constexpr auto kIdleTimeout = 1200ms;

// Carries a handler's failure from the server's thread to the test's, hence the lock on both
// sides. Only a time-out sets the flag; another error leaves timedOut() false, and its text shows
// up in the test's failure message.
struct Outcome {
  std::mutex mu;
  std::string error;  // what the handler's read or write failed with
  bool failed = false;
  void record(const Error& e) {
    std::lock_guard lock(mu);
    error = e.message();
    failed = e.is(ErrorKind::Timeout);
  }
  bool timedOut() {
    std::lock_guard lock(mu);
    return failed;
  }
};

// The handlers keep a reference to the outcome, so it must be declared before the server that runs
// them.
void slowRoutes(Router& r, Outcome& outcome) {
  r.post("/upload", [&outcome](Context& ctx) {
    std::array<char, 16 * 1024> buf;
    std::size_t total = 0;
    while (true) {
      auto n = ctx.body().read(buf);
      // Returns without answering, so the outcome is the only trace of the failed read.
      if (!n) return outcome.record(n.error());
      if (*n == 0) break;
      total += *n;
    }
    ctx.string(200, std::to_string(total));
  });
  r.get("/download", [&outcome](Context& ctx) {
    std::size_t size = std::stoul(ctx.queryOr("size", "0"));
    ctx.responseHeaders().set("Content-Length", std::to_string(size));
    const std::string chunk(64 * 1024, 'd');
    for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
      // The last piece is cut to what remains: a size of 100000 goes out as 65536 and then 34464
      // bytes, matching the Content-Length.
      if (auto w = ctx.write(std::string_view(chunk).substr(0, size - sent)); !w) return outcome.record(w.error());
    }
  });
  r.get("/hello", [](Context& ctx) { ctx.string(200, "hello"); });
}

TEST(SlowClients, NoProgressForTheTimeOutEndsTheExchange) {
  struct Case {
    const char* name;
    std::string sent;
    bool handlerTimesOut;  // else the I/O side closes the connection
  };
  // The stalled party differs by case. With an unfinished head or no body byte the I/O side is
  // still waiting and closes the connection itself. With 100 KiB of body the handler is already
  // reading, and with a 256 MiB answer, far beyond what the socket buffers hold, it is blocked in
  // a write; there the time-out surfaces as the handler's error.
  const Case cases[] = {
      {"partialHead", "POST /upload HTTP/1.1\r\nHost: x\r\n", false},
      {"bodyNotStarted", uploadHead(1000000), false},
      {"bodyStalledOnTheHandler", uploadHead(1000000) + std::string(100 * 1024, 'x'), true},
      {"answerNotRead", "GET /download?size=268435456 HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    Served server([&](Router& r) { slowRoutes(r, outcome); }, {.ioTimeout = kIoTimeout, .idleTimeout = kIdleTimeout});
    RawClient client(server.port());
    // A small receive buffer limits how much of an answer the kernel takes in for a client that
    // does not read, so the server's writes stall early.
    int small = 16 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client.send(c.sent));
    if (c.handlerTimesOut) {
      EXPECT_TRUE(waitUntil([&] { return outcome.timedOut(); }, 10s)) << outcome.error;
    } else {
      client.read(10s);
      EXPECT_TRUE(client.closed());
    }
  }
}

TEST(SlowClients, IdleConnectionIsClosedAfterTheIdleTimeOutNotBefore) {
  Outcome outcome;
  Served server([&](Router& r) { slowRoutes(r, outcome); }, {.ioTimeout = kIoTimeout, .idleTimeout = kIdleTimeout});
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"neverUsed", ""},
      {"afterARequest", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    auto start = std::chrono::steady_clock::now();
    // For the unused connection the text is empty, so nothing is sent and the call succeeds at
    // once.
    ASSERT_TRUE(client.send(c.sent));
    // Returns at the server's close, so the time measured next covers the whole idle period, plus
    // the short request in the second case.
    std::string got = client.read(10s);
    auto after = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(client.closed());
    // The clock starts after the connection is made, so the server's idle period may have begun
    // slightly earlier; the 50 ms allow for that.
    EXPECT_GE(after, kIdleTimeout - 50ms);
    if (!c.sent.empty()) {
      EXPECT_TRUE(got.ends_with("\r\n\r\nhello")) << got;
    }
  }
}

TEST(SlowClients, ExchangesThatKeepMovingAreNeverCut) {
  Outcome outcome;
  Served server([&](Router& r) { slowRoutes(r, outcome); }, {.ioTimeout = kIoTimeout, .idleTimeout = kIdleTimeout});
  // Each takes well over the time-out, moving a piece every 50 ms.
  constexpr int kPieces = 40;
  constexpr std::size_t kPiece = 32 * 1024;
  {
    SCOPED_TRACE("upload");
    RawClient client(server.port());
    ASSERT_TRUE(client.send(uploadHead(kPieces * kPiece, true)));
    // Forty pieces at 50 ms take at least 2 s, five times the I/O time-out, while no single gap
    // comes near it. A limit on the whole exchange would fail here.
    for (int i = 0; i < kPieces; ++i) {
      ASSERT_TRUE(client.send(std::string(kPiece, 'u')));
      std::this_thread::sleep_for(50ms);  // pacing, not a wait for anything
    }
    EXPECT_TRUE(client.read(5s, 4096).ends_with("\r\n\r\n" + std::to_string(kPieces * kPiece)));
  }
  {
    SCOPED_TRACE("download");
    RawClient client(server.port());
    int small = 16 * 1024;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client.send("GET /download?size=" + std::to_string(8 << 20) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::size_t got = 0;
    auto start = std::chrono::steady_clock::now();
    // At most 256 KiB are taken per round, so 8 MiB need at least 32 rounds, or 1.6 s of pauses,
    // which is above the 800 ms checked below. The count includes the response head, so it can
    // pass 8 MiB.
    while (got < (8u << 20)) {
      std::string piece = client.read(5s, 256 * 1024);
      if (piece.empty()) break;
      got += piece.size();
      std::this_thread::sleep_for(50ms);  // pacing
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2 * kIoTimeout);
    EXPECT_GE(got, 8u << 20);
    EXPECT_FALSE(outcome.timedOut()) << outcome.error;
  }
}

TEST(SlowClients, QuickAnswerNotReadIsCutAfterTheTimeOut) {
  constexpr std::size_t kSize = 64 << 20;
  std::atomic<bool> returned{false};
  Served server(
      [&](Router& r) {
        r.handle("GET", "/big", {[&](Context& ctx) {
                   ctx.responseHeaders().set("Content-Length", std::to_string(kSize));
                   const std::string chunk(1 << 20, 'b');
                   // The size is a whole number of chunks, 64 of 1 MiB, so no piece needs
                   // trimming. Write results are ignored, so the handler reaches its end whether
                   // or not the client reads.
                   for (std::size_t sent = 0; sent < kSize; sent += chunk.size()) (void)ctx.write(chunk);
                   returned = true;
                 }},
                 {.quick = true});
      },
      {.ioTimeout = kIoTimeout, .idleTimeout = kIdleTimeout});
  RawClient client(server.port());
  int small = 16 * 1024;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  // From the handler's return, what waits in the server's queue moves no byte.
  ASSERT_TRUE(waitUntil([&] { return returned.load(); }, 20s));
  std::this_thread::sleep_for(3 * kIoTimeout);  // the client stalls: this is the stall, not a wait for it
  std::size_t got = 0;
  // An empty piece means the server closed or 2 s passed in silence; closed() below tells which.
  // Bytes already in the socket buffers can still arrive after the cut, so the test asks for less
  // than the full size rather than for nothing.
  while (true) {
    std::string piece = client.read(2s, 1 << 20);
    if (piece.empty()) break;
    got += piece.size();
  }
  EXPECT_TRUE(client.closed());
  EXPECT_LT(got, kSize);
}

}  // namespace
}  // namespace keldaro::http

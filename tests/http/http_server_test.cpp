/*
 * Runs an HTTP server on a local port and checks what comes back over real connections:
 * keep-alive, chunked bodies, head and body limits, concurrent handlers, shutdown and broken
 * answers. Where the exact bytes matter the tests send raw request text and compare raw answers;
 * elsewhere they go through an HTTP client helper. Tests about timing hold handlers on promises,
 * so a handler is known to be running before the test goes on. The later tests push large bodies
 * at JSON and streaming routes to compare their limits and measure memory growth.
 */
#include "http/http_server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <iostream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/json_binding.h"
#include "http/router.h"
#include "middleware/recovery.h"
#include "served.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace keldaro::http {
namespace {

using namespace std::chrono_literals;
using test::rawExchange;
using test::TestServer;

void echoBody(Router& r) {
  r.post("/echo", [](Context& ctx) {
    auto body = readAll(ctx.body());
    if (!body) {
      ctx.string(400, body.error().message());
      return;
    }
    ctx.string(200, *body);
  });
  r.get("/hello", [](Context& ctx) { ctx.string(200, "hello"); });
  r.get("/header", [](Context& ctx) {
    ctx.responseHeaders().set("X-Echo", ctx.queryOr("v", ""));
    ctx.string(200, "ok");
  });
  // No length is declared before the writes, so the answer goes out chunked, with one chunk for
  // each write.
  r.get("/stream", [](Context& ctx) {
    for (int i = 0; i < 3; ++i) (void)ctx.write("part" + std::to_string(i) + ";");
  });
  r.get("/nothing", [](Context&) {});
  r.get("/throw", [](Context&) { throw std::runtime_error("boom"); });
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server(echoBody);
  std::string out = rawExchange(server.port(),
                                "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
                                "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                                "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), 'H') >= 3, true);
  auto first = out.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("\r\n\r\nhello", first), std::string::npos);
  EXPECT_NE(out.find("\r\n\r\nabc"), std::string::npos) << out;
  // The last request asks for the connection to close, so nothing may follow the third answer's
  // body.
  EXPECT_EQ(out.rfind("hello"), out.size() - 5) << out;
}

TEST(HttpServer, ChunkedRequestBodyAndChunkedAnswer) {
  TestServer server(echoBody);
  std::string out = rawExchange(server.port(),
                                "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                                "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The two chunks of 3 and 2 bytes reach the handler as the plain body "abcde", which is echoed
  // with a length of 5.
  EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("abcde"), std::string::npos) << out;
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
  // Each part, such as "part0;", is 6 bytes and forms a chunk of its own; the zero-size chunk
  // marks a complete answer.
  EXPECT_NE(out.find("6\r\npart0;\r\n6\r\npart1;\r\n6\r\npart2;\r\n0\r\n\r\n"), std::string::npos) << out;
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  TestServer server(echoBody);
  // curl waits for "100 Continue" before sending a body this large.
  std::string big(2 << 20, 'x');
  auto res = test::fetch({.method = "POST", .url = server.url("/echo"), .headers = {{"Expect", "100-continue"}}, .body = big});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), big.size());
}

TEST(HttpServer, HeadOver1MiBIsRefusedWith431) {
  TestServer server(echoBody);
  // Builds a head with the given number of 10 KiB fields. 110 fields make at least 1,126,400
  // bytes, above the 1,048,576 of 1 MiB; 95 make about 973,000 and stay below it.
  auto headWith = [](std::size_t fields) {
    std::string raw = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (std::size_t i = 0; i < fields; ++i) raw += "X-F" + std::to_string(i) + ": " + std::string(10 * 1024, 'a') + "\r\n";
    return raw + "\r\n";
  };
  std::string out = rawExchange(server.port(), headWith(110));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << out.substr(0, 200);
  EXPECT_TRUE(rawExchange(server.port(), headWith(95)).starts_with("HTTP/1.1 200 OK"));
  // One long field fits in the head like many short ones.
  rawExchange(server.port(), "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
  // The raw answer above is ignored; this request shows that the server still serves others after
  // the long field.
  EXPECT_EQ(test::get(server.url("/hello")).body, "hello");
}

TEST(HttpServer, HeaderValuesFromInputCannotSplitTheAnswer) {
  TestServer server(echoBody);
  // The query value decodes to a CR and an LF before "Set-Cookie:". The header keeps the text but
  // has one space in place of each of the two, so it stays a single field.
  auto res = test::get(server.url("/header?v=a%0d%0aSet-Cookie:%20x=1"));
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.headers.has("Set-Cookie"));
  EXPECT_EQ(res.headers.get("X-Echo"), "a  Set-Cookie: x=1");
}

TEST(HttpServer, HandlerWritingNothingAnswers200Empty) {
  TestServer server(echoBody);
  auto res = test::get(server.url("/nothing"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Length"), "0");
  EXPECT_EQ(res.body, "");
}

TEST(HttpServer, SlowHandlersDoNotHoldUpOthers) {
  constexpr int kSlow = 20;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  TestServer server([&](Router& r) {
    // The shared future is captured by value, so all the handlers wait on the same release. The
    // counter is captured by reference and is declared before the server, so it outlives it.
    r.get("/slow", [released, &waiting](Context& ctx) {
      ++waiting;
      released.wait();
      ctx.string(200, "slow");
    });
    r.get("/fast", [](Context& ctx) { ctx.string(200, "fast"); });
  });
  std::vector<std::future<test::HttpResponse>> slow;
  // Declared after the vector of futures, so it is destroyed first. Futures from std::async block
  // in their destructor until the call ends, and these calls cannot end before the release, so the
  // other order would hang when an assertion returns early.
  struct ReleaseAtExit {
    std::promise<void>& p;
    bool done = false;
    // A promise may be set only once; the flag lets the destructor run harmlessly after an
    // explicit release.
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    ~ReleaseAtExit() { now(); }  // a failed check must not leave the handlers waiting
  } releaser{release};
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return test::get(server.url("/slow")); }));
  }
  // Only once every slow handler holds its worker does the fast request prove anything.
  ASSERT_TRUE(test::waitUntil([&] { return waiting.load() == kSlow; }, std::chrono::seconds(10)))
      << waiting.load() << " of " << kSlow << " slow handlers started";
  // All 20 slow handlers are still blocked here, so an answer shows that they do not use up the
  // server's capacity.
  auto fast = test::get(server.url("/fast"));
  EXPECT_EQ(fast.body, "fast");
  releaser.now();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow");
}

TEST(HttpServer, ListenOnABusyAddressFailsAtOnce) {
  TestServer first(echoBody);
  HttpServer second([](Context&) {});
  auto r = second.listen("127.0.0.1:" + std::to_string(first.port()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("address already in use"), std::string::npos) << r.error().message();
}

TEST(HttpServer, ShutdownWaitsForRequestsThenServeReturnsClosed) {
  std::promise<void> entered;
  std::promise<void> release;
  auto releasedF = release.get_future().share();
  HttpServer server([&, releasedF](Context& ctx) {
    // A second request would throw here, as the promise can be set once; the test sends just one.
    entered.set_value();
    releasedF.wait();
    ctx.string(200, "done");
  });
  // Port 0 lets the system pick a free port, which is read back with port() below.
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  auto port = server.port();
  auto res = std::async(std::launch::async, [&] { return test::get("http://127.0.0.1:" + std::to_string(port) + "/"); });
  // Shutdown must start while the handler is running, otherwise there would be no request to wait
  // for.
  entered.get_future().wait();
  // Still running at the deadline: the deadline error.
  auto early = server.shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(ErrorKind::Timeout));
  // The timed-out shutdown did not abort the request: once released, the handler still delivers
  // its full answer, and serve() then returns with the closed error.
  release.set_value();
  EXPECT_EQ(res.get().body, "done");
  auto served = serving.get();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "http: Server closed");
}

TEST(HttpServer, CloseDropsRequestsInProgress) {
  std::promise<void> entered;
  TestServer server([&](Router& r) {
    r.get("/endless", [&](Context& ctx) {
      ctx.responseHeaders().set("Content-Length", "100000000");
      entered.set_value();
      std::string chunk(64 * 1024, 'x');
      // The loop ends when a write fails, which closing the server brings about. The declared
      // length is far more than gets sent, so the client sees a truncated body and reports an
      // error.
      while (ctx.write(chunk)) {
      }
    });
  });
  auto res = std::async(std::launch::async, [&] { return test::get(server.url("/endless")); });
  entered.get_future().wait();
  server.server().close();
  ASSERT_EQ(res.wait_for(10s), std::future_status::ready);
  EXPECT_NE(res.get().error, "");
}

TEST(HttpServer, HeaderFieldsAsLongAsTheHeadLimitAllowsAreAccepted) {
  TestServer server([](Router& r) {
    // Answers the field's length as the handler sees it, so a truncated value would show up: a 64
    // KiB field must give "65536".
    r.get("/len", [](Context& ctx) { ctx.string(200, std::to_string(ctx.header("X-Big").size())); });
    r.post("/echo", [](Context& ctx) {
      auto body = readAll(ctx.body());
      ctx.string(body ? 200 : 400, body ? *body : body.error().message());
    });
  });
  struct Case {
    std::size_t size;
    const char* status;
  };
  const Case cases[] = {
      {64 * 1024 - 100, "HTTP/1.1 200 OK"},
      {64 * 1024, "HTTP/1.1 200 OK"},
      {100 * 1024, "HTTP/1.1 200 OK"},
      {900 * 1024, "HTTP/1.1 200 OK"},
      {1100 * 1024, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string out = rawExchange(server.port(), "GET /len HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " +
                                                     std::string(c.size, 'a') + "\r\n\r\n");
    ASSERT_TRUE(out.starts_with(c.status)) << out.substr(0, 200);
    if (out.starts_with("HTTP/1.1 200")) {
      EXPECT_TRUE(out.ends_with("\r\n\r\n" + std::to_string(c.size))) << out;
    }
  }
  // A trailer field that long is read past too.
  std::string out = rawExchange(server.port(),
                                "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(100 * 1024, 't') + "\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out.substr(0, 200);
  // The body ends at the zero-size chunk; the trailer must not leak into the echoed text.
  EXPECT_TRUE(out.ends_with("\r\n\r\nabc")) << out.substr(0, 200);
}

TEST(HttpServer, AnswerThatFailsAfterItBeganIsCutNotFinished) {
  // Wraps a failure in a handler that first writes "part", so the status line and head are already
  // on their way when the failure happens.
  auto partThen = [](std::function<void(Context&)> failure) {
    return [failure](Context& ctx) {
      ASSERT_TRUE(ctx.write("part"));
      failure(ctx);
    };
  };
  auto raise = [](Context&) { throw std::runtime_error("failed halfway"); };
  struct Case {
    const char* name;
    HandlerChain chain;
  };
  const Case cases[] = {
      {"thrown", {partThen(raise)}},
      {"thrownAndRecovered", {middleware::recovery(false), partThen(raise)}},
      {"marked", {partThen([](Context& ctx) { ctx.failAnswer(); })}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](Router& r) { r.handle("GET", "/cut", c.chain); });
    // The second request must not be served on a connection whose answer broke.
    std::string out =
        rawExchange(server.port(), "GET /cut HTTP/1.1\r\nHost: x\r\n\r\nGET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
    // The 200 stays even though the handler failed, since it was sent before the failure and
    // cannot be replaced by an error status.
    ASSERT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
    // The output stops after the 4-byte chunk with no "0" chunk behind it, which is how a client
    // can tell that the answer is incomplete.
    EXPECT_TRUE(out.ends_with("\r\n\r\n4\r\npart\r\n")) << out;
    // Searching from offset 1 skips the first status line, so a match would be an answer to the
    // second request.
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
  }
}

// Routes that bind a JSON string body and answer its length, or count a streamed body.
void bodyRoutes(Router& r) {
  auto bind = [](Context& ctx) {
    nlohmann::json value;
    // An oversized body has already been answered with 413 when binding fails, so the 400 is
    // written only if nothing else was.
    if (!bindJson(ctx.body(), value)) {
      if (!ctx.written()) ctx.json(400, nlohmann::json{{"message", "bad request"}});
      return;
    }
    ctx.string(200, std::to_string(value.is_string() ? value.get_ref<const std::string&>().size() : 0));
  };
  r.post("/json", bind);
  r.post("/json-large", [bind](Context& ctx) {
    // The limit has to be raised before bind reads the body; 32 MiB applies to this route only.
    ctx.setBodyLimit(32 << 20);
    bind(ctx);
  });
  r.post("/stream", test::answerBodySize);
}

TEST(HttpServer, JsonBodyOverTheLimitIsAnswered413WithoutReadingTheRest) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::string start;  // head and the first body bytes
  };
  // Both cases announce the same 512 MiB, once as decimal 536870912 and once as the hexadecimal
  // chunk size 20000000. The trailing quote opens a JSON string that never ends.
  const Case cases[] = {
      {"declared", "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 536870912\r\n\r\n\""},
      {"chunked", "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20000000\r\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Served server(bodyRoutes);
    ASSERT_TRUE(test::resetHighWater());
    // The peak was reset just before, so the later high-water mark minus this baseline covers
    // growth during this case alone.
    long rssBefore = test::statusKb("VmRSS");
    test::RawClient client(server.port());
    ASSERT_TRUE(client.send(c.start));
    // Offer up to 128 MiB of a 512 MiB body; the server must answer long before.
    const std::string piece(kMiB, 'a');
    std::size_t sent = 0;
    while (sent < 128 * kMiB) {
      // Waits for either direction: readable or hung up means the server has answered or closed,
      // writable means it can take more.
      pollfd p{client.fd(), POLLIN | POLLOUT, 0};
      ASSERT_GT(::poll(&p, 1, 10000), 0) << "neither answered nor read after " << sent << " bytes";
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
      // The call neither blocks on a full socket buffer nor raises SIGPIPE if the server has
      // closed. It may take only part of the piece, so the count grows by what was accepted.
      ssize_t n = ::send(client.fd(), piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    std::string answer = client.read();
    long peakGrowthKb = test::statusKb("VmHWM") - rssBefore;
    std::cout << "[ figures  ] " << c.name << ": " << sent / kMiB << " MiB taken before the answer, peak resident +"
              << peakGrowthKb / 1024 << " MiB\n";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << answer.substr(0, 300);
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"message\":\"request body too large\"}")) << answer;
    EXPECT_TRUE(client.closed());
    // The count includes bytes resting in socket buffers, so it may pass the 8 MiB body limit; 48
    // MiB leaves room for that yet is far below the 128 MiB on offer.
    EXPECT_LT(sent, 48 * kMiB);
    EXPECT_LT(peakGrowthKb, 48 * 1024);
  }
}

TEST(HttpServer, BodyLimitIsPerRouteAndLeavesStreamedBodiesAlone) {
  test::Served server(bodyRoutes);
  struct Case {
    const char* path;
    std::size_t size;
    long status;
  };
  const Case cases[] = {
      {"/json", 1 << 20, 200},
      {"/json", 8 << 20, 200},  // the limit itself
      {"/json", (8 << 20) + 1, 413},
      {"/json", 12 << 20, 413},
      {"/json-large", 12 << 20, 200},
      {"/stream", 40 << 20, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    // The size counts the two quotes, so 8 MiB exactly is a string of 8,388,606 characters, and
    // one more byte must give 413.
    std::string body = "\"" + std::string(c.size - 2, 'a') + "\"";
    auto res = test::fetch({.method = "POST", .url = server.url(c.path), .body = body});
    ASSERT_EQ(res.status, c.status) << res.error << res.body;
    if (c.status == 200) {
      // The streaming route counts raw bytes, quotes included, while the JSON routes answer the
      // length of the parsed string, two less.
      EXPECT_EQ(res.body, std::to_string(c.path == std::string_view("/stream") ? c.size : c.size - 2));
    } else {
      EXPECT_EQ(res.body, R"({"message":"request body too large"})");
    }
  }
}

}  // namespace
}  // namespace keldaro::http

#include "http/http_server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http/router.h"
#include "support/http_client.h"
#include "support/test_server.h"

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
  EXPECT_EQ(out.rfind("hello"), out.size() - 5) << out;
}

TEST(HttpServer, ChunkedRequestBodyAndChunkedAnswer) {
  TestServer server(echoBody);
  std::string out = rawExchange(server.port(),
                                "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
                                "GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("abcde"), std::string::npos) << out;
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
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
  auto headWith = [](std::size_t fields) {
    std::string raw = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (std::size_t i = 0; i < fields; ++i) raw += "X-F" + std::to_string(i) + ": " + std::string(10 * 1024, 'a') + "\r\n";
    return raw + "\r\n";
  };
  std::string out = rawExchange(server.port(), headWith(110));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << out.substr(0, 200);
  EXPECT_TRUE(rawExchange(server.port(), headWith(95)).starts_with("HTTP/1.1 200 OK"));
  // One field too large to store costs only that connection.
  rawExchange(server.port(), "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(test::get(server.url("/hello")).body, "hello");
}

TEST(HttpServer, HeaderValuesFromInputCannotSplitTheAnswer) {
  TestServer server(echoBody);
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
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server([&](Router& r) {
    r.get("/slow", [released](Context& ctx) {
      released.wait();
      ctx.string(200, "slow");
    });
    r.get("/fast", [](Context& ctx) { ctx.string(200, "fast"); });
  });
  std::vector<std::future<test::HttpResponse>> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(std::async(std::launch::async, [&] { return test::get(server.url("/slow")); }));
  auto fast = test::get(server.url("/fast"));
  EXPECT_EQ(fast.body, "fast");
  release.set_value();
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
    entered.set_value();
    releasedF.wait();
    ctx.string(200, "done");
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  auto port = server.port();
  auto res = std::async(std::launch::async, [&] { return test::get("http://127.0.0.1:" + std::to_string(port) + "/"); });
  entered.get_future().wait();
  // Still running at the deadline: the deadline error.
  auto early = server.shutdown(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(ErrorKind::Timeout));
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

}  // namespace
}  // namespace keldaro::http

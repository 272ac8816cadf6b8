// Quick routes run on the I/O threads: where each request runs, and what a client that does not
// read can cost.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/json_binding.h"
#include "http/router.h"
#include "served.h"
#include "support/http_client.h"
#include "support/wait.h"

namespace keldaro::http {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::Served;

// The name the server gave the thread running the handler: "http-io" or "http-worker".
std::string threadName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

void whereRoutes(Router& r) {
  auto where = [](Context& ctx) {
    auto body = readAll(ctx.body());
    ctx.string(200, threadName() + " " + std::to_string(body ? body->size() : 0));
  };
  r.handle("GET", "/where", {where}, {.quick = true});
  r.handle("POST", "/where", {where}, {.quick = true});
  r.get("/where-slow", where);
  // Answers `size` bytes, far more than a quick route should: what the socket cannot take waits.
  r.handle("GET", "/big", {[](Context& ctx) {
             std::size_t size = std::stoul(ctx.queryOr("size", "0"));
             ctx.responseHeaders().set("Content-Length", std::to_string(size));
             const std::string chunk(64 * 1024, 'b');
             for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
               if (!ctx.write(std::string_view(chunk).substr(0, std::min(chunk.size(), size - sent)))) return;
             }
           }},
           {.quick = true});
  r.handle("GET", "/n/:i", {[](Context& ctx) { ctx.string(200, "[q" + std::string(ctx.param("i")) + "]"); }},
           {.quick = true});
  r.get("/s/:i", [](Context& ctx) { ctx.string(200, "[s" + std::string(ctx.param("i")) + "]"); });
}

// Reads until what came ends with `suffix`, the connection closes or `timeout` passes.
std::string readUntil(RawClient& c, std::string_view suffix, std::chrono::milliseconds timeout = 5s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!out.ends_with(suffix) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string post(std::string_view extra, std::size_t size) {
  return "POST /where HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(size) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(size, 'x');
}

TEST(QuickRoutes, RunOnTheIoThreadOnlyWhenNothingCanWait) {
  Served server(whereRoutes);
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"quick", "GET /where HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "http-io 0"},
      {"quickWithItsBodyIn", post("", 1000), "http-io 1000"},
      // Beyond what is read ahead, the body could stall the handler.
      {"quickWithALargeBody", post("", 200 * 1024), "http-worker 204800"},
      {"quickExpectingContinue", post("Expect: 100-continue\r\n", 10), "http-worker 10"},
      // A WebSocket handler holds its thread for the socket's life.
      {"quickAskingForAnUpgrade",
       "GET /where HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n\r\n", "http-worker 0"},
      {"notQuick", "GET /where-slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "http-worker 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = test::rawExchange(server.port(), c.sent, 5000);
    EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out.substr(0, 200);
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.answer)) << out.substr(0, 300);
  }
}

TEST(QuickRoutes, PipelinedRequestsAreAnsweredInOrder) {
  Served server(whereRoutes);
  // A long run of quick ones, more than one connection may have in a row, then mixed with others.
  std::vector<std::string> bodies;
  std::string sent;
  for (int i = 0; i < 60; ++i) {
    bool quick = i < 40 || i % 2 == 0;
    sent += std::string(quick ? "GET /n/" : "GET /s/") + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
            (i == 59 ? "Connection: close\r\n" : "") + "\r\n";
    bodies.push_back(std::string(quick ? "[q" : "[s") + std::to_string(i) + "]");
  }
  std::string out = test::rawExchange(server.port(), sent, 5000);
  std::size_t at = 0;
  for (const auto& body : bodies) {
    std::size_t found = out.find("\r\n\r\n" + body, at);
    ASSERT_NE(found, std::string::npos) << body << " missing or out of order in\n" << out;
    at = found + body.size();
  }
  EXPECT_EQ(at + 4, out.size());
}

TEST(QuickRoutes, AnAnswerTheClientDoesNotReadYetHoldsUpNobody) {
  // One I/O thread: were it waiting for the first client, the second would get nothing.
  Served server(whereRoutes, {.ioThreads = 1});
  constexpr std::size_t kSize = 16 << 20;
  RawClient reluctant(server.port());
  int small = 16 * 1024;
  ::setsockopt(reluctant.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(reluctant.send("GET /big?size=" + std::to_string(kSize) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(reluctant.read(300ms, 1).size() == 1);  // the answer has begun and stalls

  auto start = std::chrono::steady_clock::now();
  auto other = test::rawExchange(server.port(), "GET /where HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(other.ends_with("\r\n\r\nhttp-io 0")) << other;
  EXPECT_LT(took, 2s);

  // All of it arrives once read, and the connection goes on.
  std::string rest;
  while (rest.find("\r\n\r\n") == std::string::npos || rest.size() - rest.find("\r\n\r\n") - 4 < kSize) {
    std::string piece = reluctant.read(500ms, 1 << 20);
    if (piece.empty()) break;
    rest += piece;
  }
  ASSERT_NE(rest.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(rest.size() - rest.find("\r\n\r\n") - 4, kSize);
  ASSERT_TRUE(reluctant.send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(readUntil(reluctant, "\r\n\r\nhttp-io 0").ends_with("\r\n\r\nhttp-io 0"));
}

TEST(QuickRoutes, IdleKeptAliveConnectionsHoldNoThread) {
  constexpr int kClients = 200;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  Served server([&](Router& r) {
    whereRoutes(r);
    // Each waits until all have come, so each request has a worker of its own.
    r.get("/gather", [&, released](Context& ctx) {
      ++entered;
      released.wait_for(10s);
      ctx.string(200, "gathered");
    });
  });
  const int before = test::namedThreads("http-worker");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->send("GET /gather HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(test::waitUntil([&] { return entered == kClients; }, 10s)) << entered << " of " << kClients;
  const int busy = test::namedThreads("http-worker");
  release.set_value();
  for (auto& c : clients) EXPECT_TRUE(readUntil(*c, "\r\n\r\ngathered").ends_with("\r\n\r\ngathered"));

  // The connections stay open with nothing to do: the pool shrinks to the few idle workers it
  // keeps, long before its idle time-out.
  EXPECT_TRUE(test::waitUntil([&] { return test::namedThreads("http-worker") <= before + 16; }, 5s))
      << test::namedThreads("http-worker");
  std::cout << "[ figures  ] workers: " << before << " before, " << busy << " with " << kClients
            << " requests running, " << test::namedThreads("http-worker") << " with them idle\n";
  for (auto& c : clients) {
    ASSERT_TRUE(c->send("GET /where-slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(readUntil(*c, "\r\n\r\nhttp-worker 0").ends_with("\r\n\r\nhttp-worker 0"));
  }
}

}  // namespace
}  // namespace keldaro::http

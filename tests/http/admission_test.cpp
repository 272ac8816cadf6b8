// The connection rule, applied as each connection is accepted.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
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

// Turns the connection's admission into a word in the body, which is how the second test reads it.
void whoRoutes(Router& r) {
  r.get("/who", [](Context& ctx) { ctx.string(200, ctx.request().remotePeer ? "remote" : "local"); });
}

// Refusal happens before any request is read, so the clients never send one and still expect a
// full answer and a closed connection.
TEST(Admission, RefusedPeersAreAnsweredAtAcceptAndHoldNoDescriptor) {
  struct Case {
    Admission admission;
    std::string answer;  // status line ... body
    std::string body;
  };
  const Case cases[] = {
      {Admission::Refused, "HTTP/1.1 403 Forbidden\r\n", R"({"message":"local browser required"})"},
      {Admission::Unavailable, "HTTP/1.1 503 Service Unavailable\r\n", R"({"message":"service unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    std::atomic<int> asked{0};
    // The counter is atomic because the rule runs on the server's side while the test thread goes
    // on. It is declared before the server and so outlives it.
    Served server(whoRoutes, {.admitConnection = [&](const PeerAddress& peer) {
                                ++asked;
                                EXPECT_EQ(peer.remoteIp, "127.0.0.1");
                                EXPECT_NE(peer.remotePort, 0);
                                return c.admission;
                              }});
    // Taken with the server already up, so its own descriptors are in the baseline. Both ends of
    // each connection belong to this process: had the server kept its ends, 200 clients would add
    // about 400 descriptors and not the 204 allowed below.
    const int before = test::descriptorCount();
    // Idle connections: they send nothing, and each is answered and closed all the same.
    constexpr int kClients = 200;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
    int answered = 0;
    // One deadline covers all clients together. Each read gets the time that is left, but at least
    // 1 ms, so an answer that has already arrived still counts.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (auto& client : clients) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string got = client->read(std::max(left, 1ms));
      // Counts a client only if the status line, the exact body and the close are all seen.
      answered += got.starts_with(c.answer) && got.ends_with("\r\n\r\n" + c.body) && client->closed();
    }
    EXPECT_EQ(answered, kClients);
    EXPECT_EQ(asked, kClients);
    // Only the clients' own ends remain open.
    EXPECT_TRUE(test::waitUntil([&] { return test::descriptorCount() <= before + kClients + 4; }))
        << test::descriptorCount() << " descriptors, " << before << " before " << kClients << " clients";
    std::cout << "[ figures  ] descriptors: " << before << " before, " << test::descriptorCount() << " with " << kClients
              << " idle refused clients (their own ends included)\n";
  }
}

// The result of the rule is kept with the connection and reaches handlers through the request's
// remotePeer.
TEST(Admission, HandlersSeeWhetherThePeerIsRemote) {
  struct Case {
    Admission admission;
    const char* seen;
  };
  const Case cases[] = {
      {Admission::Local, "local"},
      {Admission::Remote, "remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    std::atomic<int> asked{0};
    Served server(whoRoutes, {.admitConnection = [&](const PeerAddress&) {
                                ++asked;
                                return c.admission;
                              }});
    // Two requests on one connection: the rule runs once, and both carry its result.
    std::string out = test::rawExchange(server.port(),
                                        "GET /who HTTP/1.1\r\nHost: x\r\n\r\n"
                                        "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // The blank line in front ties the match to the start of a body. The second search begins
    // behind the first match, so both answers must carry the word.
    const std::string body = std::string("\r\n\r\n") + c.seen;
    std::size_t first = out.find(body);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(body, first + body.size()), std::string::npos) << out;
    EXPECT_EQ(asked, 1);
  }
}

}  // namespace
}  // namespace keldaro::http

// WebSockets reached through the router: the hand-off from a handler to the socket.
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "http/router.h"
#include "support/test_server.h"
#include "support/wait.h"
#include "support/http_client.h"
#include "support/ws_client.h"

namespace keldaro::http {
namespace {

// A handler keeps its connection by not returning: once it does, the server drops the socket. So a
// handler has to finish its writes, and close with a code if the client is to see one, before it
// ends.
void wsRoutes(Router& r) {
  r.get("/ws/echo", [](Context& ctx) {
    auto ws = ctx.upgradeWebSocket();
    if (!ws) return;
    // read() yields nothing once the connection has ended or a message broke the limit, which ends
    // the loop. Passing the type on keeps binary data from going back as text.
    while (auto msg = (*ws)->read()) {
      if (!(*ws)->write(msg->type, msg->data)) break;
    }
  });
  // Eight threads write to one socket at once; the handler returns when they are done.
  r.get("/ws/burst", [](Context& ctx) {
    auto ws = ctx.upgradeWebSocket();
    if (!ws) return;
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      // A thread gets its own copy of the socket's pointer and of `t`; capturing `t` by reference
      // would let the loop change it under a running thread.
      writers.emplace_back([socket = *ws, t] {
        for (int i = 0; i < 200; ++i) (void)socket->writeText(std::to_string(t) + ":" + std::to_string(i));
      });
    }
    // Joined before close(), as a close frame sent earlier would cut off the messages still to be
    // written.
    for (auto& w : writers) w.join();
    (*ws)->close(close_code::kNormal, "done");
  });
  r.get("/ws/local", [](Context& ctx) {
    auto ws = ctx.upgradeWebSocket({.checkOrigin = [](std::string_view origin) { return origin.empty(); }});
    if (ws) (void)(*ws)->writeText("hello");
  });
  r.get("/ws/split", [](Context& ctx) {
    auto ws = ctx.upgradeWebSocket();
    if (!ws) return;
    Utf8FrameWriter out(*ws);
    std::string text = "中文😀";
    // The text has 3 + 3 + 4 = 10 bytes, so this makes ten writes, and seven of them leave a
    // character unfinished.
    for (char c : text) (void)out.write(std::string(1, c));
    (*ws)->close();
  });
}

TEST(WebSocketRoute, EchoesThroughTheRouterAndClosesWhenTheHandlerEnds) {
  test::TestServer server(wsRoutes);
  test::WsClient client;
  ASSERT_TRUE(client.connect(server.port(), "/ws/echo"));
  ASSERT_TRUE(client.send("ping text"));
  auto m = client.read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->text);
  EXPECT_EQ(m->data, "ping text");
  // The length is explicit because the literal starts with a NUL, and the message is binary
  // because 0xff can't occur in UTF-8 text.
  ASSERT_TRUE(client.send(std::string("\x00\x01\xff", 3), false));
  m = client.read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, std::string("\x00\x01\xff", 3));
  client.close();
}

TEST(WebSocketRoute, ConcurrentWritersDeliverEveryMessageInOrderPerThread) {
  test::TestServer server(wsRoutes);
  test::WsClient client;
  ASSERT_TRUE(client.connect(server.port(), "/ws/burst"));
  // next[t] is the number expected next from thread t. "3:17" is accepted only after "3:0" to
  // "3:16"; how the threads interleave is left open.
  std::vector<int> next(8, 0);
  int total = 0;
  while (auto m = client.read()) {
    auto colon = m->data.find(':');
    ASSERT_NE(colon, std::string::npos) << m->data;
    int t = std::stoi(m->data.substr(0, colon));
    int i = std::stoi(m->data.substr(colon + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++total;
  }
  EXPECT_EQ(total, 8 * 200);
  EXPECT_EQ(client.closeCode(), 1000);
}

TEST(WebSocketRoute, ARouteThatSetsNoLimitStillHasOne) {
  test::TestServer server(wsRoutes);
  test::WsClient client;
  ASSERT_TRUE(client.connect(server.port(), "/ws/echo"));
  const std::size_t limit = WebSocketOptions::kDefaultReadLimit;
  ASSERT_TRUE(client.send(std::string(limit, 'a'), false));
  auto atLimit = client.read();
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->data.size(), limit);
  // One byte over the limit: the message of exactly `limit` bytes was echoed, this one must end
  // the connection with 1009.
  ASSERT_TRUE(client.send(std::string(limit + 1, 'b'), false));
  auto over = client.read();
  EXPECT_FALSE(over) << "echoed " << over->data.size() << " bytes";
  EXPECT_EQ(client.closeCode(), 1009);
}

TEST(WebSocketRoute, RefusedOriginAnswers403AndPlainRequestAnswers400) {
  test::TestServer server(wsRoutes);
  test::WsClient refused;
  EXPECT_FALSE(refused.connect(server.port(), "/ws/local", {{"Origin", "http://evil.example"}}));
  EXPECT_EQ(refused.status(), 403);
  test::WsClient admitted;
  ASSERT_TRUE(admitted.connect(server.port(), "/ws/local"));
  auto m = admitted.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "hello");
  // The handler returned: the server drops the socket.
  EXPECT_FALSE(admitted.read());

  auto plain = test::get(server.url("/ws/echo"));
  EXPECT_EQ(plain.status, 400);
}

TEST(WebSocketRoute, ARefusedUpgradeEndsItsConnection) {
  test::TestServer server(wsRoutes);
  // The refusal closes the socket; a request pipelined behind it must not be read from a
  // descriptor that is gone.
  std::string out = test::rawExchange(server.port(),
                                      "GET /ws/echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                      "Sec-WebSocket-Version: 13\r\n\r\n"
                                      "GET /ws/echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out;
  // Searching from index 1 skips the first status line, so a match would mean that the second
  // request was answered as well.
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
  // A new connection still gets its answer, so the refusal ended one connection and not the
  // server.
  EXPECT_EQ(test::get(server.url("/ws/echo")).status, 400);
}

TEST(WebSocketRoute, CharactersCutAcrossWritesArriveWhole) {
  test::TestServer server(wsRoutes);
  test::WsClient client;
  ASSERT_TRUE(client.connect(server.port(), "/ws/split"));
  std::string joined;
  // How the text is divided into messages is left open; the joined result and the text type are
  // what count.
  while (auto m = client.read()) {
    EXPECT_TRUE(m->text);
    joined += m->data;
  }
  EXPECT_EQ(joined, "中文😀");
}

}  // namespace
}  // namespace keldaro::http

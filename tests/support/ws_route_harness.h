#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "http/context.h"
#include "http/websocket.h"
#include "support/test_server.h"
#include "support/ws_client.h"
#include "utils/result.h"

namespace keldaro::test {

// An in-process server for code that serves one WebSocket (a terminal bridge, a streamed
// command): each dial is upgraded and its socket handed, on the server's request thread, to the
// call the test gave with that dial. What the calls return is kept in the order they returned.
//
// Example:
//   WsRouteHarness routes;
//   WsClient ws;
//   ASSERT_TRUE(routes.open(ws, [&](const auto& socket) { return bridge::StreamCommand(manager, id, "ls", socket); }));
//   while (auto m = ws.read()) ...;
//   auto r = routes.result(0);
//
// Thread safety: every method may be called from any thread. Destruction drops every socket and
// waits for the calls still running: end first whatever else they may wait on (the sessions they
// serve), and destroy the harness before anything its calls use.
class WsRouteHarness {
 public:
  using Call = std::function<Result<void>(const std::shared_ptr<http::WebSocket>& socket)>;

  // Listens on a free loopback port; fails the test when it cannot.
  WsRouteHarness();
  ~WsRouteHarness();
  WsRouteHarness(const WsRouteHarness&) = delete;
  WsRouteHarness& operator=(const WsRouteHarness&) = delete;

  // Dials with `ws` and has the server side run `call` on the upgraded socket. Returns once the
  // upgrade is answered: false when it was refused (ws.status() holds the status).
  [[nodiscard]] bool open(WsClient& ws, Call call);

  // The `n`th result a call returned (0-based, in the order they returned); nullopt when fewer
  // calls than that have returned within `limit`.
  std::optional<Result<void>> result(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Runs `fn`; if it is still running after `limit`, drops the server side of every socket so that
  // a blocked client read returns. True iff `fn` ended within the limit.
  bool withDeadline(std::chrono::milliseconds limit, const std::function<void()>& fn);

  // Drops the server side of every socket upgraded so far, without a close frame.
  void dropAll();

 private:
  void serve(http::Context& ctx);

  // Guards the members below; held only to read or change them, never across a call or I/O.
  std::mutex mu_;
  std::condition_variable cv_;  // results_ grew
  Call next_;                   // for the next dial; taken before its upgrade
  std::vector<std::weak_ptr<http::WebSocket>> sockets_;
  std::vector<Result<void>> results_;

  std::unique_ptr<TestServer> server_;  // last: its request threads use everything above
};

}  // namespace keldaro::test

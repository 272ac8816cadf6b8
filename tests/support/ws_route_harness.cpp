/*
 * Passes a test's call from the dialing thread to the server's request thread. open() parks it in
 * next_ and dials; serve() takes it, upgrades, records the socket, runs the call and appends its
 * outcome for result(). withDeadline() and dropAll() break blocked reads by closing the recorded
 * sockets.
 */
#include "support/ws_route_harness.h"

#include <atomic>
#include <stop_token>
#include <thread>
#include <utility>

#include "http/context.h"
#include "http/router.h"

namespace keldaro::test {

namespace {
constexpr char kPath[] = "/ws";
}  // namespace

WsRouteHarness::WsRouteHarness()
    : server_(std::make_unique<TestServer>([this](http::Router& r) { r.get(kPath, [this](http::Context& ctx) { serve(ctx); }); })) {}

WsRouteHarness::~WsRouteHarness() = default;

bool WsRouteHarness::open(WsClient& ws, Call call) {
  {
    std::lock_guard lock(mu_);
    next_ = std::move(call);
  }
  // The route takes next_ before it answers the upgrade, so the next open() cannot overwrite it.
  return ws.connect(server_->port(), kPath);
}

void WsRouteHarness::serve(http::Context& ctx) {
  Call call;
  {
    std::lock_guard lock(mu_);
    call = std::exchange(next_, nullptr);
  }
  if (!call) return;  // a dial without open(): nothing to hand the socket to
  auto ws = ctx.upgradeWebSocket();
  if (!ws) return;
  {
    std::lock_guard lock(mu_);
    sockets_.push_back(*ws);
  }
  // Runs without mu_, so dropAll() and other dials can proceed while the call blocks.
  Result<void> r = call(*ws);
  {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(r));
  }
  cv_.notify_all();
}

std::optional<Result<void>> WsRouteHarness::result(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return results_.size() > n; })) return std::nullopt;
  return results_[n];
}

bool WsRouteHarness::withDeadline(std::chrono::milliseconds limit, const std::function<void()>& fn) {
  std::atomic<bool> fired{false};
  {
    std::jthread watchdog([this, limit, &fired](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is always false, so the wait ends at the limit or on a stop request, and
      // stop_requested() tells which.
      if (cv.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested()) return;
      fired = true;
      dropAll();
    });
    fn();
  }  // stops and joins the watchdog
  return !fired;
}

void WsRouteHarness::dropAll() {
  std::vector<std::weak_ptr<http::WebSocket>> all;
  {
    std::lock_guard lock(mu_);
    // Copied so that closeNow() runs without mu_; the weak pointers let sockets already gone be
    // skipped.
    all = sockets_;
  }
  for (auto& w : all) {
    if (auto s = w.lock()) s->closeNow();
  }
}

}  // namespace keldaro::test

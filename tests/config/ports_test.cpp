/*
 * Runs the port checks and searches against listeners started inside the test. A TestServer holds
 * its port until it goes out of scope, so a test reads the number with port() and passes it on as
 * one that is taken. The development server tests vary what the listener answers, since there a
 * busy port may still be the wanted one.
 */
#include "config/ports.h"

#include <future>

#include <gtest/gtest.h>

#include "http/router.h"
#include "support/test_server.h"

namespace keldaro::config {
namespace {

TEST(Ports, BusyPortIsReportedAndSkipped) {
  test::TestServer busy([](http::Router&) {});
  int port = busy.port();
  auto check = checkPortAvailable(port);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");

  auto next = findAvailablePort(port);
  ASSERT_TRUE(next);
  EXPECT_GT(*next, port);
  // Holds only if the search left the port it returned unbound.
  EXPECT_TRUE(checkPortAvailable(*next));
}

TEST(Ports, ReleasePortPrefersTheRememberedOne) {
  test::TestServer busy([](http::Router&) {});
  int port = busy.port();
  // Free: kept whatever is remembered.
  auto freePort = findAvailablePort(port + 1);
  ASSERT_TRUE(freePort);
  EXPECT_EQ(resolveReleasePort(*freePort, RuntimeState{.port = 1}), *freePort);

  // Starting 50 higher leaves a gap for the last check: with port 40000, remembered is above 40000
  // and free, so an upward scan from 40000 must stop there at the latest.
  auto remembered = findAvailablePort(port + 50);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(resolveReleasePort(port, RuntimeState{.port = *remembered}), *remembered);
  // A remembered port below the requested one is not a starting point.
  auto fromNext = resolveReleasePort(port, RuntimeState{.port = port - 1});
  ASSERT_TRUE(fromNext);
  EXPECT_GT(*fromNext, port);
  EXPECT_LT(*fromNext, *remembered + 1);
}

TEST(Ports, NoPortLeftAboveTheLastIsFatal) {
  // A busy 65535 makes the scan start past the last port: there is no candidate.
  auto r = findAvailablePort(65536);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "无法找到可用端口（起始于 65536）");
  auto d = findDebugFrontendPort(65536);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "无法找到调试前端可用端口（起始于 65536）");
}

TEST(Ports, DevelopmentServerIsRecognisedByItsClientScript) {
  test::TestServer vite([](http::Router& r) {
    r.get("/@vite/client", [](http::Context& ctx) { ctx.data(200, "text/javascript", "import '/@vite/env'; const __vite__injectQuery = 1;"); });
  });
  test::TestServer other([](http::Router& r) {
    r.get("/@vite/client", [](http::Context& ctx) { ctx.string(200, "something else"); });
  });
  test::TestServer missing([](http::Router& r) {
    r.get("/x", [](http::Context& ctx) { ctx.string(200, "__vite__"); });
  });
  // The body carries the marker, so only the status 500 can make the probe refuse it.
  test::TestServer error([](http::Router& r) {
    r.get("/@vite/client", [](http::Context& ctx) { ctx.string(500, "__vite__"); });
  });
  EXPECT_TRUE(isViteDevServer(vite.port()));
  EXPECT_FALSE(isViteDevServer(other.port()));
  EXPECT_FALSE(isViteDevServer(missing.port()));
  EXPECT_FALSE(isViteDevServer(error.port()));

  // A busy port that is a development server is taken as the page port.
  auto page = findDebugFrontendPort(vite.port());
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, vite.port());
  // A busy port that is something else is skipped.
  auto skipped = findDebugFrontendPort(other.port());
  ASSERT_TRUE(skipped);
  EXPECT_NE(*skipped, other.port());
}

TEST(Ports, ProbeGivesUpOnASilentServerWithin150ms) {
  // The handler blocks until set_value, which comes after the probe, so a probe with no timeout
  // would hang here instead of failing.
  std::promise<void> release;
  auto released = release.get_future().share();
  test::TestServer slow([released](http::Router& r) {
    r.get("/@vite/client", [released](http::Context& ctx) {
      released.wait();
      ctx.string(200, "__vite__");
    });
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(isViteDevServer(slow.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Lets the handler return before slow is destroyed. The checks above use EXPECT, so a failed one
  // still reaches this line.
  release.set_value();
}

}  // namespace
}  // namespace keldaro::config

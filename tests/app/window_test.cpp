// The window layer on an Xvfb display: functions bound for the page and tasks posted from other
// threads. GTK can be set up once per process, so this file holds the only test that does.
#include "app/window.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "support/xvfb.h"

namespace keldaro::app {
namespace {

TEST(WindowLayer, BoundFunctionsAnswerThePageAndPostedTasksRunOnlyWhileTheWindowLives) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ASSERT_TRUE(initGui());
  auto created = Window::create({.title = "window layer test", .width = 320, .height = 240});
  ASSERT_TRUE(created);
  std::unique_ptr<Window> window = std::move(*created);

  std::string reported;
  window->bind("add", [](const std::string& args) {
    auto a = nlohmann::json::parse(args);
    return std::to_string(a[0].get<int>() + a[1].get<int>());
  });
  window->bind("fails", [](const std::string&) -> std::string { throw std::runtime_error("boom"); });
  window->bind("notJson", [](const std::string&) -> std::string { return "alert(1)"; });
  window->bind("report", [&](const std::string& args) {
    reported = args;
    window->terminate();
    return std::string("null");
  });
  window->navigate(
      "data:text/html,<script>Promise.all([add(2, 3), fails().catch(e => 'rejected:' + e.message),"
      " notJson().catch(e => 'rejected:' + e.message)]).then(r => report(r))</script>");

  // Ends the loop from another thread if the page never reports.
  Dispatcher dispatcher = window->dispatcher();
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread deadline([&](std::stop_token stop) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, stop, std::chrono::seconds(15), [] { return false; }) && !stop.stop_requested()) {
      dispatcher.post([&] { window->terminate(); });
    }
  });
  window->run();
  deadline.request_stop();
  deadline.join();
  EXPECT_EQ(reported, R"([[5,"rejected:boom","rejected:result is not JSON"]])");

  bool ran = false;
  dispatcher.post([&] { ran = true; });
  window.reset();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran) << "a task posted for a window that is gone still ran";
}

}  // namespace
}  // namespace keldaro::app

// The window layer on an Xvfb display: functions bound for the page, tasks posted from other
// threads and the progress window. GTK connects to one display per process, so the tests here
// share one Xvfb.
#include "app/window.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "app/dialogs.h"
#include "support/wait.h"
#include "support/suite_setup.h"
#include "support/xvfb.h"

namespace keldaro::app {
namespace {

// Holds the display that the whole suite shares. It is started once before the first test, and
// SetUp makes every test fail with the reason if that did not work.
class WindowLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    problem_ = test::collectFailures([] {
      display_ = new test::Xvfb;
      // GTK takes the display's name from DISPLAY, so the variable has to be set before initGui
      // runs.
      if (display_->ok()) {
        ::setenv("DISPLAY", display_->display().c_str(), 1);
        guiReady_ = initGui().has_value();
      }
    });
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(problem_, "") << "setting up the display failed";
    ASSERT_TRUE(display_->ok());
    ASSERT_TRUE(guiReady_) << "GTK could not open " << display_->display();
  }

  static inline std::string problem_;
  static test::Xvfb* display_;
  static bool guiReady_;
};

test::Xvfb* WindowLayer::display_ = nullptr;
bool WindowLayer::guiReady_ = false;

TEST_F(WindowLayer, BoundFunctionsAnswerThePageAndPostedTasksRunOnlyWhileTheWindowLives) {
  auto created = Window::create({.title = "window layer test", .width = 320, .height = 240});
  ASSERT_TRUE(created);
  std::unique_ptr<Window> window = std::move(*created);

  std::string reported;
  // The arguments arrive as one JSON array, so add(2, 3) passes [2,3], and the returned text "5"
  // is read as JSON and reaches the page as a number.
  window->bind("add", [](const std::string& args) {
    auto a = nlohmann::json::parse(args);
    return std::to_string(a[0].get<int>() + a[1].get<int>());
  });
  // An exception must not escape into the GUI loop; the page sees it as a rejected promise
  // carrying the message.
  window->bind("fails", [](const std::string&) -> std::string { throw std::runtime_error("boom"); });
  // An answer that is not JSON has to be rejected, not run as script in the page.
  window->bind("notJson", [](const std::string&) -> std::string { return "alert(1)"; });
  // Called once all three promises have settled. Ending the loop here is what lets run() below
  // return.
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
    // The predicate is always false, so the wait ends only by timeout or by the stop request; the
    // second test tells the two apart.
    if (!cv.wait_for(lock, stop, std::chrono::seconds(15), [] { return false; }) && !stop.stop_requested()) {
      dispatcher.post([&] { window->terminate(); });
    }
  });
  window->run();
  // Joined before the window is destroyed, because the thread's task refers to it.
  deadline.request_stop();
  deadline.join();
  EXPECT_EQ(reported, R"([[5,"rejected:boom","rejected:result is not JSON"]])");

  bool ran = false;
  // The loop has already ended, so this task is still queued when the window goes. Draining the
  // main context afterwards gives it every chance to run.
  dispatcher.post([&] { ran = true; });
  window.reset();
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(ran) << "a task posted for a window that is gone still ran";
}

TEST_F(WindowLayer, ProgressWindowReturnsOnceItsWorkHasEndedAndItIsGone) {
  std::thread::id worker;
  bool shown = false;
  runWithProgress("progress test", "starting", [&](ProgressView& view) {
    worker = std::this_thread::get_id();
    // The work itself looks for the window, which proves that it is on screen during the work and
    // not just before or after.
    shown = test::waitUntil([] { return display_->findWindow("progress test").has_value(); }, std::chrono::seconds(5));
    for (int p = 0; p <= 100; p += 10) {
      view.setPercent(p);
      view.setText("at " + std::to_string(p));
    }
  });
  EXPECT_TRUE(shown) << "no progress window while the work ran";
  // An empty id means that the work never ran, and it would also pass the next check.
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id()) << "the work ran on the GUI thread, blocking its loop";
  // Checked without waiting: the window must be gone by the time the call returns.
  EXPECT_FALSE(display_->findWindow("progress test")) << "the progress window outlived its work";
}

}  // namespace
}  // namespace keldaro::app

#include "utils/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/log_capture.h"

namespace keldaro::utils {
namespace {

// What escapes a thread's work is logged with the thread's name and ends only that thread.
TEST(StartThread, AnEscapingExceptionIsLoggedAndTheProcessGoesOn) {
  test::LogCapture log;
  struct Case {
    const char* name;
    void (*work)();
    const char* logged;
  } const cases[] = {
      {"std-exception", [] { throw std::runtime_error("disk on fire"); }, "thread std-exception failed: disk on fire"},
      {"bad-alloc", [] { throw std::bad_alloc(); }, "thread bad-alloc failed: std::bad_alloc"},
      {"not-an-exception", [] { throw 42; }, "thread not-an-exception failed"},
  };
  for (const auto& c : cases) {
    auto t = startThread(c.name, c.work);
    ASSERT_TRUE(t) << t.error().message();
    t->join();
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
  }
}

TEST(StartThread, RunsTheWorkAndAJoiningThreadJoinsItself) {
  std::atomic<int> ran{0};
  {
    auto t = startJoiningThread("counter", [&] { ++ran; });
    ASSERT_TRUE(t);
  }
  EXPECT_EQ(ran.load(), 1);
  auto t = startThread("counter", [&] { ++ran; });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace keldaro::utils

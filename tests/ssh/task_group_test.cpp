#include "ssh/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/log_capture.h"

namespace keldaro::ssh {
namespace {

// A task that throws is still finished: the group joins it and goes on starting others.
TEST(TaskGroup, ATaskThatThrowsIsJoinedAndOthersStillRun) {
  test::LogCapture log;
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    ASSERT_TRUE(group.spawn("thrower", [] { throw std::runtime_error("boom"); }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(group.spawn("worker", [&] { ++ran; }));
    group.joinAll();
    ASSERT_TRUE(group.spawn("after-join", [&] { ++ran; }));
  }  // the destructor joins the last one
  EXPECT_EQ(ran.load(), 11);
  EXPECT_NE(log.text().find("thread thrower failed: boom"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace keldaro::ssh

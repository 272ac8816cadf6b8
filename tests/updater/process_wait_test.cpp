// The wait for the old process, against real child processes of the test.
#include "process_wait.h"

#include <signal.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"
#include "support/wait.h"

namespace keldaro::updater {
namespace {

using namespace std::chrono_literals;

// The state letter /proc gives the process, '?' when it has no entry.
char procState(pid_t pid) {
  std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(ProcessWait, RunningChildExistsAndItsEndEndsTheWait) {
  test::ChildProcess child({.argv = {"sleep", "60"}});
  ASSERT_TRUE(child.started());
  EXPECT_TRUE(processExists(child.pid()));

  std::jthread ender([&] {
    std::this_thread::sleep_for(300ms);
    child.signal(SIGTERM);
    child.wait(5s);  // reaped: no entry at all
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitForProcess(child.pid(), 10, std::stop_token(), 20ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(processExists(child.pid()));
}

TEST(ProcessWait, ZombieThatNobodyReapedCountsAsEnded) {
  test::ChildProcess child({.argv = {"sleep", "60"}});
  ASSERT_TRUE(child.started());
  child.signal(SIGKILL);  // not waited for: it stays a zombie of this process
  ASSERT_TRUE(test::waitUntil([&] { return procState(child.pid()) == 'Z'; }, 5s)) << procState(child.pid());
  EXPECT_FALSE(processExists(child.pid()));
  EXPECT_TRUE(waitForProcess(child.pid(), 5, std::stop_token()));
  EXPECT_EQ(procState(child.pid()), 'Z') << "the wait must not reap it";
}

TEST(ProcessWait, TimesOutWhileTheProcessLivesAndZeroSecondsNeverTests) {
  test::ChildProcess child({.argv = {"sleep", "60"}});
  ASSERT_TRUE(child.started());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForProcess(child.pid(), 1, std::stop_token(), 50ms));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1s);
  EXPECT_LT(waited, 3s);

  // Zero or fewer seconds: a time-out even for a process that is long gone.
  for (int64_t seconds : {0, -5}) {
    EXPECT_FALSE(waitForProcess(999999999, seconds, std::stop_token())) << seconds;
  }
  EXPECT_FALSE(processExists(0));
  EXPECT_FALSE(processExists(-1));
  EXPECT_FALSE(processExists(int64_t{1} << 40));
}

TEST(ProcessWait, StopRequestEndsTheWaitEarly) {
  test::ChildProcess child({.argv = {"sleep", "60"}});
  ASSERT_TRUE(child.started());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForProcess(child.pid(), 60, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace keldaro::updater

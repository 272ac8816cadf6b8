#include "http/worker_pool.h"

#include <atomic>
#include <future>
#include <iostream>
#include <mutex>

#include <gtest/gtest.h>

#include "support/wait.h"
#include "utils/thread.h"

namespace keldaro::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ASlowThreadStartHoldsUpNoOtherJob) {
  // Thread starts wait at a gate the test opens.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = true;
  std::atomic<int> starting{0};
  WorkerPool pool(30s, [&](std::function<void()> fn) {
    ++starting;
    std::unique_lock lock(gateMu);
    gateCv.wait_for(lock, 10s, [&] { return gateOpen; });
    return utils::startThread("http-worker", std::move(fn));
  });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> firstRunning{false};
  pool.post([&] {
    firstRunning = true;
    released.wait();
  });
  ASSERT_TRUE(test::waitUntil([&] { return firstRunning.load(); }));

  {
    std::lock_guard lock(gateMu);
    gateOpen = false;
  }
  // No worker is idle, so this post starts a thread, which hangs at the gate.
  std::atomic<bool> secondRan{false};
  auto posting = std::async(std::launch::async, [&] { pool.post([&] { secondRan = true; }); });
  ASSERT_TRUE(test::waitUntil([&] { return starting == 2; }));
  // The first worker frees up and takes the queued job while the new thread is still starting.
  release.set_value();
  EXPECT_TRUE(test::waitUntil([&] { return secondRan.load(); }, 3s));

  {
    std::lock_guard lock(gateMu);
    gateOpen = true;
  }
  gateCv.notify_all();
  posting.get();
  pool.stop();
}

TEST(WorkerPool, AfterABurstOnlyTheKeptIdleThreadsStayAndTheyTakeTheNextJobs) {
  constexpr std::size_t kKeep = 4;
  constexpr int kBurst = 40;
  std::atomic<int> started{0};
  WorkerPool pool(
      30s,
      [&](std::function<void()> fn) {
        ++started;
        return utils::startThread("http-worker", std::move(fn));
      },
      kKeep);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  for (int i = 0; i < kBurst; ++i) {
    pool.post([&] {
      ++running;
      released.wait();
    });
  }
  ASSERT_TRUE(test::waitUntil([&] { return running == kBurst; }));
  EXPECT_EQ(pool.workers(), std::size_t{kBurst});
  release.set_value();
  // Long before the 30 s idle time-out, the spare threads have gone.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::waitUntil([&] { return pool.workers() == kKeep; }, 10s)) << pool.workers() << " threads";
  std::cout << "[ figures  ] " << kBurst << " threads down to " << kKeep << " in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";

  // The kept ones serve what comes next without a new thread, several at once too.
  const int before = started;
  std::promise<void> again;
  std::shared_future<void> againReleased = again.get_future().share();
  std::atomic<int> ran{0};
  for (std::size_t i = 0; i < kKeep; ++i) {
    pool.post([&] {
      ++ran;
      againReleased.wait();
    });
  }
  EXPECT_TRUE(test::waitUntil([&] { return ran == static_cast<int>(kKeep); }));
  EXPECT_EQ(started, before);
  again.set_value();
  pool.stop();
  EXPECT_EQ(pool.workers(), 0u);
}

}  // namespace
}  // namespace keldaro::http

#include "http/worker_pool.h"

#include <atomic>
#include <future>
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

}  // namespace
}  // namespace keldaro::http

#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/result.h"

namespace keldaro::http {

// An elastic pool: a job runs at once on an idle thread or on a new one, so a job that blocks for
// minutes never delays another. Idle threads wait on the queue, so a job posted while one is idle
// costs a wake-up, not a thread. At most `keepIdle` idle threads stay for `idleTimeout`; idle
// threads beyond them (left over from a burst) end after kSpareIdle, so the pool shrinks back soon
// after a burst. The destructor waits for every running job and joins every thread.
class WorkerPool {
 public:
  // Starts a thread running `fn`, or fails.
  using ThreadStarter = std::function<Result<std::thread>(std::function<void()> fn)>;
  // How long an idle thread beyond the `keepIdle` first ones waits for a job before it ends.
  static constexpr std::chrono::milliseconds kSpareIdle{1000};

  // `start` makes each worker thread; null means utils::startThread.
  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30), ThreadStarter start = {},
                      std::size_t keepIdle = 16);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);
  // Waits for running jobs and joins the threads; later posts run nothing.
  void stop();
  // Threads the pool has now, running a job or idle.
  std::size_t workers();

 private:
  void loop();
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idleTimeout_;
  const ThreadStarter start_;
  const std::size_t keepIdle_;
  // Guards every member below. Nothing runs a job, starts a thread or joins a running one while
  // holding it.
  std::mutex mu_;
  std::condition_variable cv_;       // a job queued or stopping_ set
  std::condition_variable started_;  // starting_ dropped
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // threads being created by post(), not yet in threads_
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // ended threads, joined by the next post or stop
  // Threads that ended before post() could record them: it moves them to finished_.
  std::unordered_set<std::thread::id> endedEarly_;
};

}  // namespace keldaro::http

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
// minutes never delays another. Threads idle longer than `idleTimeout` end; the destructor waits
// for every running job and joins every thread.
class WorkerPool {
 public:
  // Starts a thread running `fn`, or fails.
  using ThreadStarter = std::function<Result<std::thread>(std::function<void()> fn)>;

  // `start` makes each worker thread; null means utils::startThread.
  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30), ThreadStarter start = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);
  // Waits for running jobs and joins the threads; later posts run nothing.
  void stop();

 private:
  void loop();
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds idleTimeout_;
  const ThreadStarter start_;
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

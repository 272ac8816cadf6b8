#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace keldaro::http {

// An elastic pool: a job runs at once on an idle thread or on a new one, so a job that blocks for
// minutes never delays another. Threads idle longer than `idleTimeout` end; the destructor waits
// for every running job and joins every thread.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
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
  // Guards every member below. Nothing runs a job or joins a running thread while holding it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // ended threads, joined by the next post or stop
};

}  // namespace keldaro::http

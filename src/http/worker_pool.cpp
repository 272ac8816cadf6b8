#include "http/worker_pool.h"

#include <pthread.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "utils/thread.h"

namespace keldaro::http {

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout, ThreadStarter start, std::size_t keepIdle)
    : idleTimeout_(idleTimeout), start_(std::move(start)), keepIdle_(keepIdle) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  // These threads have left loop(); joining them only waits for their last instructions.
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void WorkerPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  joinFinished(lock);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  // Making a thread can take a while (memory for its stack): never under the lock.
  ++starting_;
  lock.unlock();
  auto t = start_ ? start_([this] { loop(); }) : utils::startThread("http-worker", [this] { loop(); });
  lock.lock();
  --starting_;
  started_.notify_all();
  if (!t) {
    // The job waits in the queue for the next worker that frees up or starts.
    spdlog::error("[Server] {}", t.error().message());
    return;
  }
  auto id = t->get_id();
  if (endedEarly_.erase(id) > 0) {
    finished_.push_back(std::move(*t));
  } else {
    threads_.emplace(id, std::move(*t));
  }
}

void WorkerPool::loop() {
  // Named for whoever reads the process's threads (top -H, tests).
  ::pthread_setname_np(::pthread_self(), "http-worker");
  std::unique_lock lock(mu_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      // Decided as the thread falls idle: after a burst, all but keepIdle_ of the threads it made
      // end soon, whichever the wake-ups happen to pick.
      auto wait = idle_ >= keepIdle_ ? std::min(idleTimeout_, kSpareIdle) : idleTimeout_;
      ++idle_;
      bool woke = cv_.wait_for(lock, wait, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      spdlog::error("[Server] worker job failed: {}", e.what());
    } catch (...) {
      spdlog::error("[Server] worker job failed");
    }
    job = nullptr;
    lock.lock();
  }
  auto self = threads_.find(std::this_thread::get_id());
  if (self != threads_.end()) {
    finished_.push_back(std::move(self->second));
    threads_.erase(self);
  } else {
    endedEarly_.insert(std::this_thread::get_id());
  }
}

std::size_t WorkerPool::workers() {
  std::lock_guard lock(mu_);
  return threads_.size() + starting_;
}

void WorkerPool::stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // A thread post() is still creating must be in threads_ before they are collected.
  started_.wait(lock, [this] { return starting_ == 0; });
  std::vector<std::thread> all;
  for (auto& [id, t] : threads_) all.push_back(std::move(t));
  threads_.clear();
  lock.unlock();
  for (auto& t : all) t.join();
  lock.lock();
  joinFinished(lock);
}

}  // namespace keldaro::http

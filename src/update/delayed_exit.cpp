/*
 * One call to schedule starts a thread that waits on wake_ for the delay and then calls exit_. The
 * destructor cuts that wait short through stopping_, joins the thread and then waits for the
 * child.
 */
#include "update/delayed_exit.h"

#include <sys/wait.h>

#include "utils/thread.h"

namespace keldaro::update {

DelayedExit::DelayedExit(std::function<void()> exit) : exit_(std::move(exit)) {}

DelayedExit::~DelayedExit() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
  std::optional<pid_t> child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  if (!child) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(*child, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<void> DelayedExit::schedule(std::chrono::milliseconds delay, pid_t child) {
  std::lock_guard lock(mu_);
  if (scheduled_) return {};
  // Recorded before the thread is started, so the destructor waits for the child even when that
  // start fails; scheduled_ then stays false and a later call may try again.
  child_ = child;
  auto started = utils::startJoiningThread("update-exit", [this, delay] {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, delay, [this] { return stopping_; })) return;
    }
    exit_();
    std::lock_guard lock(mu_);
    fired_ = true;
  });
  if (!started) return fail(std::move(started.error()));
  timer_ = std::move(*started);
  scheduled_ = true;
  return {};
}

bool DelayedExit::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

}  // namespace keldaro::update

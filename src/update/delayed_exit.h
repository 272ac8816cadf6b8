#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/result.h"

namespace keldaro::update {

// Ends the process a moment after the updater was started, so the install answer still reaches
// the front end. The end skips the orderly clean-up on purpose: the updater only waits for this
// process to be gone.
//
// Thread safety: every member may be called from any thread at once.
class DelayedExit {
 public:
  // `exit` runs once on the timer's thread when the delay has passed; it normally never returns.
  explicit DelayedExit(std::function<void()> exit);
  // Cancels a timer still running and joins it; then reaps the started updater when it ends
  // within a few seconds (it is only still ours when `exit` returned, as in tests).
  ~DelayedExit();
  DelayedExit(const DelayedExit&) = delete;
  DelayedExit& operator=(const DelayedExit&) = delete;

  // Runs `exit` after `delay`; `child` is the updater just started. Only the first call starts a
  // timer; later ones do nothing.
  [[nodiscard]] Result<void> schedule(std::chrono::milliseconds delay, pid_t child);
  // True iff `exit` has run.
  bool fired() const;

 private:
  std::function<void()> exit_;

  // Guards scheduled_, stopping_, fired_ and child_. Taken alone; `exit` runs without it.
  mutable std::mutex mu_;
  std::condition_variable wake_;  // stopping_ set
  bool scheduled_ = false;
  bool stopping_ = false;
  bool fired_ = false;
  std::optional<pid_t> child_;
  // Last, so it is joined before what it uses goes.
  std::jthread timer_;
};

}  // namespace keldaro::update

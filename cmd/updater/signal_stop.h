#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "utils/result.h"

namespace keldaro::updater {

// SIGTERM, SIGINT and SIGHUP as requests, not as ends: a signal that killed the updater in the
// middle of the copy would leave the installation half old and half new. A handler catches them
// and a thread of this object hands each one to `onSignal`, which the run obeys where it may
// stop. Programs the updater starts get the default dispositions again (restart.h). One per
// process; its end gives the signals their default dispositions back.
class SignalStop {
 public:
  static Result<std::unique_ptr<SignalStop>> start(std::function<void(int)> onSignal);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

 private:
  SignalStop() = default;
  int readEnd_ = -1;  // of the pipe the handler writes each signal's number into
  int writeEnd_ = -1;
  std::stop_source stop_;
  std::jthread waiter_;
};

}  // namespace keldaro::updater

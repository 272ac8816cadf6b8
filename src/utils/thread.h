#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "utils/result.h"

namespace keldaro::utils {

// Logs what escaped a thread's work, with the thread's name. Never throws.
void logEscaped(std::string_view name, std::exception_ptr escaped) noexcept;

// Runs `fn` and logs anything that escapes it instead of ending the process.
template <class F>
void runGuarded(std::string_view name, F& fn) noexcept {
  try {
    fn();
  } catch (...) {
    logEscaped(name, std::current_exception());
  }
}

// Every thread of ours starts here. `fn` runs on a new thread; an exception escaping it is
// logged and ends only that thread. When no thread can be created (the process is out of
// threads or memory) the error comes back instead of an exception, so the caller can end its
// unit of work cleanly; `fn` has then not run. `Thread` is std::thread, or std::jthread for one
// its destructor joins.
//
// Example:
//   auto t = utils::startThread("ssh-io", [this] { loop(); });
//   if (!t) return fail(std::move(t.error()));
//   thread_ = std::move(*t);
template <class Thread = std::thread, class F>
[[nodiscard]] Result<Thread> startThread(std::string name, F&& fn) {
  try {
    return Thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable noexcept { runGuarded(name, fn); });
  } catch (const std::exception& e) {
    return fail("cannot start thread " + name + ": " + e.what());
  }
}

template <class F>
[[nodiscard]] Result<std::jthread> startJoiningThread(std::string name, F&& fn) {
  return startThread<std::jthread>(std::move(name), std::forward<F>(fn));
}

}  // namespace keldaro::utils

#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace keldaro::test {

// Polls `pred` until it holds or `timeout` passes; true iff it held.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace keldaro::test

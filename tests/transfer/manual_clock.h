#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "transfer/registry.h"

namespace keldaro::test {

// A clock that moves only when told to, for the speed, throttle and clean-up arithmetic.
// Any thread may read it while the test advances it.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return kBase + std::chrono::nanoseconds(offsetNs_.load(std::memory_order_relaxed));
  }
  void advance(std::chrono::nanoseconds by) { offsetNs_.fetch_add(by.count(), std::memory_order_relaxed); }
  transfer::Clock clock() {
    return [this] { return now(); };
  }

 private:
  static constexpr std::chrono::steady_clock::time_point kBase{std::chrono::hours(1)};
  std::atomic<int64_t> offsetNs_{0};
};

}  // namespace keldaro::test

#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace keldaro::utils {

// A duration as logs and audit lines write it: "850ns", "1.5µs", "1.234567ms", "2.5s",
// "1m30.25s", "1h0m0s"; the unit shrinks below one second, trailing zeros of a fraction go.
std::string durationText(int64_t nanoseconds);
inline std::string durationText(std::chrono::nanoseconds d) { return durationText(d.count()); }

}  // namespace keldaro::utils

#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

// What every bench reads from its environment and reports of its samples.

namespace keldaro::bench {

// A positive count from the environment variable `name`; `fallback` when unset or not positive.
inline int envCount(const char* name, int fallback) {
  const char* text = std::getenv(name);
  int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : fallback;
}

// Nearest-rank percentile of a non-empty sample.
inline double percentile(std::vector<double> v, double p) {
  std::ranges::sort(v);
  auto i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::max<size_t>(i, 1) - 1];
}

struct Latency {
  double median = 0;
  double p90 = 0;
};

inline Latency summarise(const std::vector<double>& ms) { return {.median = percentile(ms, 0.5), .p90 = percentile(ms, 0.9)}; }

}  // namespace keldaro::bench

#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace keldaro::test {

// What this process holds right now, for tests that check nothing is left behind.

// Threads of this process.
inline int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Open descriptors, less the one the listing itself uses.
inline int descriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
inline long statusKb(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

// Starts VmHWM again from the current resident size.
inline void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace keldaro::test

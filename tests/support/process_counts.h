#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "utils/result.h"

namespace keldaro::test {

// What this process holds right now, for tests that check nothing is left behind.

// Threads of this process.
inline int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Threads of this process not named `name` (as pthread_setname_np set it): for counts that must
// leave out a pool which grows and shrinks with the load, like the HTTP server's "http-worker".
inline int threadCountExcept(std::string_view name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (in && comm == name) continue;
    ++n;
  }
  return n;
}

// The thread count once it has held still for a moment. A thread that was just joined can stay
// in /proc for a little while after join returns, so a baseline taken at once may count it.
inline int steadyThreadCount() {
  int n = threadCount();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = threadCount();
    if (now == n) return n;
    n = now;
  }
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

// The resident set and its high-water mark, from /proc/self/status (KiB).
struct Resident {
  long rssKib = 0;
  long hwmKib = 0;
};

inline Result<Resident> readResident() {
  Resident r{statusKb("VmRSS"), statusKb("VmHWM")};
  if (r.rssKib <= 0 || r.hwmKib <= 0) return fail("no VmRSS/VmHWM in /proc/self/status");
  return r;
}

// Starts VmHWM again from the current resident set.
inline Result<void> resetHighWater() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  if (!out) return fail("cannot write /proc/self/clear_refs");
  return {};
}

}  // namespace keldaro::test

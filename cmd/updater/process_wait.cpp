#include "process_wait.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace keldaro::updater {

bool processExists(int64_t pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  // "pid (comm) S ...": the name may hold blanks and parentheses, the state follows the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

bool sleepUnlessStopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

bool waitForProcess(int64_t pid, int64_t seconds, std::stop_token stop, std::chrono::milliseconds interval) {
  if (seconds <= 0) return false;
  // A day at most: beyond that the deadline would overflow and nobody waits that long anyway.
  constexpr int64_t kLongest = 24 * 3600;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(seconds, kLongest));
  while (std::chrono::steady_clock::now() < deadline) {
    if (!processExists(pid)) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!sleepUnlessStopped(std::min(interval, std::max(left, std::chrono::milliseconds(1))), stop)) return false;
  }
  return false;
}

}  // namespace keldaro::updater

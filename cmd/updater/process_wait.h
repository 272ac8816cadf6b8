#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace keldaro::updater {

// True iff a process `pid` is alive, as /proc shows it. A zombie (ended, not yet reaped by its
// parent) has ended: it runs no code and holds no file open, so its files may be replaced. A
// process /proc cannot tell about (no such entry, unreadable) counts as gone.
bool processExists(int64_t pid);

// Tests every `interval` until the process has gone (true) or `seconds` have passed (false).
// With 0 or fewer seconds the answer is false at once, without a test. A stop request ends the
// wait early with false.
bool waitForProcess(int64_t pid, int64_t seconds, std::stop_token stop,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(500));

// Sleeps for `duration` or until a stop request; false iff stopped.
bool sleepUnlessStopped(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace keldaro::updater

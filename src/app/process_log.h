#pragma once

#include <filesystem>

namespace keldaro::app {

// The process log: every line "YYYY/MM/DD HH:MM:SS message" in local time.
//
// Until one of the set-up calls below, lines go to standard error.
void logToStderr();
// Debug mode: the log writes to standard output.
void logToStdout();
// Release mode: the log is appended to `file` (created 0666 less the umask) and standard error is
// redirected into it, so native code and crash reports land there too. When the file cannot be
// opened, log lines are dropped and standard error stays as it is. Returns whether it opened.
bool logToFile(const std::filesystem::path& file);

// Lines to standard output or the file are written by the process's LogWriter, off the logging
// thread.

// Writes out what the log and every audit log hold, waiting up to two seconds for a stuck disk;
// call before any exit that skips destructors.
void flushLog();

// Points the process's standard error (descriptor 2) at `fd`.
bool redirectStderr(int fd);

}  // namespace keldaro::app

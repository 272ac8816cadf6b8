/*
 * Stamps each message and writes it as one line to the log file, or to standard error when the
 * constructor's open failed.
 */
#include "update_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "utils/file_io.h"

namespace keldaro::updater {

UpdateLog::UpdateLog(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {}

UpdateLog::~UpdateLog() {
  if (fd_ >= 0) ::close(fd_);
}

void UpdateLog::line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  // The full line is assembled before the lock is taken, so it goes out in one writeAll call and
  // threads cannot interleave.
  std::string text(stamp, n);
  text.append(message);
  text.push_back('\n');

  std::lock_guard lock(mu_);
  int fd = fd_ >= 0 ? fd_ : STDERR_FILENO;
  (void)utils::writeAll(fd, text);  // a failure has nowhere left to be reported
}

}  // namespace keldaro::updater

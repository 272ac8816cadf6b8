#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace keldaro::updater {

// The updater's log: one line per call, "YYYY/MM/DD HH:MM:SS message" in local time, appended to
// a file that stays open for the run. When the file cannot be opened the lines go to standard
// error instead. Any thread may call line() at once with another.
class UpdateLog {
 public:
  // Opens `file` for appending, creating it 0666 (less the umask) when missing. The descriptor is
  // close-on-exec: the restarted program must not inherit it.
  explicit UpdateLog(const std::filesystem::path& file);
  ~UpdateLog();
  UpdateLog(const UpdateLog&) = delete;
  UpdateLog& operator=(const UpdateLog&) = delete;

  // True iff the file opened; else lines go to standard error.
  bool toFile() const { return fd_ >= 0; }

  void line(std::string_view message);
  template <class... Args>
  void linef(fmt::format_string<Args...> format, Args&&... args) {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  int fd_ = -1;
  std::mutex mu_;  // guards the writes of one line; a leaf lock, held only for write(2)
};

}  // namespace keldaro::updater

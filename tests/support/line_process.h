#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keldaro::test {

// A child process spoken to in lines: what the test writes goes to its standard input, its
// standard output is read a line at a time, its standard error is kept in a file. Ended when
// destroyed: its input closed, then killed if it has not gone within a second.
class LineProcess {
 public:
  // `argv[0]` is looked up on PATH. started() tells whether it runs.
  explicit LineProcess(std::vector<std::string> argv);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Writes `line` and a line feed; false when the child no longer reads.
  bool send(const std::string& line);
  // The next line of output without its line feed, or nullopt when none came within `limit`
  // or the child closed its output.
  std::optional<std::string> readLine(std::chrono::milliseconds limit);
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // the child's standard input
  int out_ = -1;  // its standard output
  std::string pending_;
  std::filesystem::path errPath_;
};

}  // namespace keldaro::test

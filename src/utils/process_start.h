#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "utils/result.h"

namespace keldaro::utils {

struct ProcessStart {
  std::vector<std::string> argv;  // argv[0]: the program's path
  std::filesystem::path workDir;  // empty: this process's
  // A session of its own, standard input, output and error on /dev/null, every signal at its
  // default and none blocked: for a program that outlives us.
  bool detached = false;
};

// Starts a program with this environment and does not wait for it. The child holds no descriptor
// of ours beyond the standard streams: close-on-exec misses those a library opened without it.
// The child's process id, or "<program>: <reason>" (a missing or non-executable program too).
[[nodiscard]] Result<pid_t> startProcess(const ProcessStart& start);

}  // namespace keldaro::utils

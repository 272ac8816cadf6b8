#pragma once

#include <sys/types.h>

#include <filesystem>

#include "utils/result.h"

namespace keldaro::updater {

// How the main program is started again: its path with no arguments, in its own folder, so its
// relative paths (the update work folder it removes at start among them) resolve in the
// installation.
struct RestartCommand {
  std::filesystem::path program;
  std::filesystem::path workDir;
};
RestartCommand restartCommand(const std::filesystem::path& oldExecutable);

// Starts `command` without waiting for it: standard input, output and error on /dev/null, every
// other descriptor of this process closed in the child (GTK and the web engine open some without
// close-on-exec), a session of its own, default signal handling, this environment. The child's
// process id, or the reason it could not be started (a missing or non-executable program too).
[[nodiscard]] Result<pid_t> startDetached(const RestartCommand& command);

}  // namespace keldaro::updater

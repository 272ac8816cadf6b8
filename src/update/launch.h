#pragma once

#include <sys/types.h>

#include "update/updater.h"
#include "utils/result.h"

namespace keldaro::update {

// Starts `command` without waiting for it: its working folder, this process's standard input,
// output and error, and no other descriptor of this process (the listener and the
// single-instance socket must not outlive us in the updater). The child's process id.
[[nodiscard]] Result<pid_t> startInstaller(const InstallCommand& command);

}  // namespace keldaro::update

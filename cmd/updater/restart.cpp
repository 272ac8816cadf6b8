/*
 * Starts the program at a given path again, with that path as its only argument and the path's
 * parent as its working folder.
 */
#include "restart.h"

#include "utils/process_start.h"

namespace keldaro::updater {

RestartCommand restartCommand(const std::filesystem::path& oldExecutable) {
  return {oldExecutable, oldExecutable.parent_path()};
}

Result<pid_t> startDetached(const RestartCommand& command) {
  auto pid = utils::startProcess({.argv = {command.program.string()}, .workDir = command.workDir, .detached = true});
  if (!pid) return fail("exec " + pid.error().message());
  return pid;
}

}  // namespace keldaro::updater

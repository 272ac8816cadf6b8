/*
 * Builds the argument vector with the program's path first and the command's arguments after it,
 * starts it in the command's working folder, and puts "fork/exec" before the message of a failed
 * start.
 */
#include "update/launch.h"

#include "utils/process_start.h"

namespace keldaro::update {

Result<pid_t> startInstaller(const InstallCommand& command) {
  utils::ProcessStart start{.argv = {command.program.string()}, .workDir = command.workingDir};
  start.argv.insert(start.argv.end(), command.args.begin(), command.args.end());
  auto pid = utils::startProcess(start);
  if (!pid) return fail("fork/exec " + pid.error().message());
  return pid;
}

}  // namespace keldaro::update

#include "update/launch.h"

#include <spawn.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace keldaro::update {

Result<pid_t> startInstaller(const InstallCommand& command) {
  std::vector<std::string> argv{command.program.string()};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) return fail(fmt::format("posix_spawn: {}", std::strerror(err)));
  // Descriptors are close-on-exec already; this also covers those a library opened without it.
  int err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0) err = posix_spawn_file_actions_addchdir_np(&actions, command.workingDir.c_str());
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(fmt::format("fork/exec {}: {}", command.program.string(), std::strerror(err)));
  return pid;
}

}  // namespace keldaro::update

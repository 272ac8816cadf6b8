/*
 * Starts a child through posix_spawn from an argument list, with file actions and attributes
 * prepared in the parent. Setup steps share one error value: the first failure skips the rest, and
 * both spawn objects are destroyed before the result is reported.
 */
#include "utils/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace keldaro::utils {

Result<pid_t> startProcess(const ProcessStart& start) {
  if (start.argv.empty()) return fail("no program to start");
  // A copy gives writable strings for the char* array; it must not change while raw points into
  // it.
  std::vector<std::string> argv = start.argv;
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) return fail(fmt::format("{}: {}", argv[0], std::strerror(err)));
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(fmt::format("{}: {}", argv[0], std::strerror(err)));
  }
  int err = 0;
  if (start.detached) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (err == 0) err = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals survive exec, so both the mask and the dispositions need
    // resetting.
    if (err == 0) err = posix_spawnattr_setsigmask(&attr, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
    if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child changes directory before exec, so a relative argv[0] resolves against workDir; PATH
  // is not searched.
  if (err == 0 && !start.workDir.empty()) err = posix_spawn_file_actions_addchdir_np(&actions, start.workDir.c_str());
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(fmt::format("{}: {}", argv[0], std::strerror(err)));
  return pid;
}

}  // namespace keldaro::utils

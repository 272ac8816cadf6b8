/*
 * Turns the way a remote program ended into an exit code and a failure text; a status outranks a
 * signal for the number.
 */
#include "ssh/exit_status.h"

#include <utility>

#include <fmt/format.h>

namespace keldaro::ssh {

// Names carry no "SIG" prefix: "SIGKILL" finds nothing and gives 0.
int signalNumber(const std::string& name) {
  static constexpr std::pair<const char*, int> kSignals[] = {
      {"ABRT", 6},  {"ALRM", 14}, {"FPE", 8},   {"HUP", 1},   {"ILL", 4},   {"INT", 2},  {"KILL", 9},
      {"PIPE", 13}, {"QUIT", 3},  {"SEGV", 11}, {"TERM", 15}, {"USR1", 10}, {"USR2", 12}};
  for (auto [n, v] : kSignals) {
    if (name == n) return v;
  }
  return 0;
}

int exitCode(const ExitInfo& exit) {
  if (exit.status) return *exit.status;
  if (exit.signal) return 128 + signalNumber(*exit.signal);
  return -1;
}

// An empty status does not equal 0, so a channel that closed without saying is not clean.
bool exitedCleanly(const ExitInfo& exit) { return exit.status == 0 && !exit.signal; }

std::string exitFailureText(const ExitInfo& exit) {
  if (!exit.status && !exit.signal) return "wait: remote command exited without exit status or exit signal";
  std::string text = fmt::format("Process exited with status {}", exitCode(exit));
  // With both set, status 1 and TERM read "status 1 from signal TERM".
  if (exit.signal) text += fmt::format(" from signal {}", *exit.signal);
  if (!exit.message.empty()) text += fmt::format(". Reason: {}", exit.message);
  return text;
}

}  // namespace keldaro::ssh

#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ssh/connection.h"
#include "ssh/run_command.h"
#include "ssh/session_registry.h"
#include "utils/result.h"

namespace keldaro::ssh {

// What ExecuteCommandMCP reports.
struct McpCommandResult {
  std::string out;
  std::string err;
  int exitCode = -1;
  std::optional<Error> error;
};

// What the stdin-fed runner reports: both streams and how the program ended.
struct CommandResult {
  std::string out;
  std::string err;
  ExitInfo exit;
  int exitCode = -1;  // as exitCode() of exit_status.h
};

// Runs one command per channel on a session of `sessions`, which must outlive the runner. Holds
// no state of its own: every method may be called from any thread, at once.
class CommandRunner {
 public:
  explicit CommandRunner(SessionRegistry& sessions) : sessions_(sessions) {}

  // The command's standard output; a failed or non-zero run is an error carrying stderr. A
  // connection found gone is reconnected once before the command runs.
  [[nodiscard]] Result<std::string> ExecuteCommand(const std::string& id, const std::string& command);
  // On a time-out the error comes back and `partialOutput` (when given) receives what was read.
  [[nodiscard]] Result<std::string> ExecuteCommandWithTimeout(const std::string& id, const std::string& command,
                                                              std::chrono::nanoseconds limit,
                                                              std::string* partialOutput = nullptr);
  // Runs `command` with `input` as its standard input (for secrets and large payloads, which must not
  // travel on a command line), reconnecting like ExecuteCommand. A non-zero exit is no error here.
  [[nodiscard]] Result<CommandResult> ExecuteWithInput(
      const std::string& id, const std::string& command, std::string_view input,
      std::chrono::nanoseconds limit = std::chrono::nanoseconds::max());
  // For agents: never reconnects, and a failed run is reported by its exit code, not as an error.
  McpCommandResult ExecuteCommandMCP(const std::string& id, const std::string& command);

 private:
  // Runs the command on the client's connection; when its channel cannot open because the
  // connection is gone, reconnects once and runs it on the new one.
  [[nodiscard]] Result<RunOutcome> runOrReconnect(const std::string& id, const std::shared_ptr<SSHClient>& client,
                                                  const std::string& command, std::string_view input,
                                                  Clock::time_point deadline);

  SessionRegistry& sessions_;
};

}  // namespace keldaro::ssh

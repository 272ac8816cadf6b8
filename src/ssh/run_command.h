#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ssh/connection.h"

namespace keldaro::ssh {

// One command on one channel: both streams gathered whole, then how it ended.
struct RunOutcome {
  std::string out;
  std::string err;
  std::optional<ExitInfo> exit;   // set when the remote side reported the end
  std::optional<Error> failure;   // the channel or the connection broke
  bool timedOut = false;
};

// Opens a session channel on `connection` and runs `command` there with `input` and end of input,
// reading until the end or `deadline`; the channel is closed before it returns (the command may
// run on after a time-out). Fails only when no channel opens by `openDeadline` (the operation
// timeout at most); whatever breaks after that is the outcome's failure.
[[nodiscard]] Result<RunOutcome> runCommand(Connection& connection, const std::string& command, std::string_view input,
                                            Clock::time_point openDeadline,
                                            Clock::time_point deadline = Clock::time_point::max());

// The run's failure as an error ("Process exited with status 1", a broken channel, ...), or none.
std::optional<Error> runFailure(const RunOutcome& outcome);

// "echo $HOME" on a fresh channel, trimmed; "." when no channel opens.
std::string probeHomeDir(Connection& connection);

}  // namespace keldaro::ssh

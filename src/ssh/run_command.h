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

// Starts `command` on `channel`, feeds `input` and end of input, and reads until the end or the
// deadline. Leaves the channel open: the caller closes it.
RunOutcome runOnChannel(Channel& channel, const std::string& command, std::string_view input,
                        Clock::time_point deadline = Clock::time_point::max());

// The run's failure as an error ("Process exited with status 1", a broken channel, ...), or none.
std::optional<Error> runFailure(const RunOutcome& outcome);

// "echo $HOME" on a fresh channel, trimmed; "." when no channel opens.
std::string probeHomeDir(Connection& connection);

}  // namespace keldaro::ssh

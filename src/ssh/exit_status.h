#pragma once

#include <string>

#include "ssh/connection.h"

namespace keldaro::ssh {

// The number behind an SSH signal name ("KILL" → 9), or 0 when it is not one of the standard ones.
int signalNumber(const std::string& name);

// The exit code an agent sees: the status, else 128 + the signal's number (128 for an unknown
// name), else -1.
int exitCode(const ExitInfo& exit);

// True when the program ended with status 0 and no signal.
bool exitedCleanly(const ExitInfo& exit);

// Why a run failed, as the command API words it: "Process exited with status 1",
// "Process exited with status 137 from signal KILL", or the missing-status text.
std::string exitFailureText(const ExitInfo& exit);

}  // namespace keldaro::ssh

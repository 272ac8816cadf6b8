#pragma once

#include <nlohmann/json_fwd.hpp>

#include "ssh/cmd_window.h"
#include "ssh/terminals.h"

// The JSON forms of the records the SSH manager hands out, keys in field order. One function per
// record, so the routes and the agent tools describe a window or terminal the same way.

namespace keldaro::ssh {

// {"id", "sessionId", "running", "exitCode", "lastActivity", "bytes", "takeover",
// "aiWriteAllowed", "notice"}: "exitCode" null until a command has completed, "notice" only
// when non-empty.
nlohmann::ordered_json toJson(const CmdWindowInfo& info);

// {"terminalId", "sessionId", "bytes", "aiWriteAllowed"}.
nlohmann::ordered_json toJson(const TerminalInfo& info);

// {"output", "nextOffset", "aiWriteAllowed"}.
nlohmann::ordered_json toJson(const TerminalOutput& output);

}  // namespace keldaro::ssh

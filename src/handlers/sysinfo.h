#pragma once

#include "http/context.h"
#include "ssh/manager_fwd.h"

namespace keldaro::handlers {

// The remote host of an SSH session of `manager` (system/info.h, system/stats.h).
// Answers: {"success": bool, "message"?, "data"?}.
//   GET /api/v1/system/info?sessionId    "data" = system::systemInfo(); never fails for a failed
//                                        command
//   GET /api/v1/system/stats?sessionId   "data" = system::statsResponse(); 500 "stats failed: ..."
//                                        when the script fails, 500 with the parser's text alone
// Both answer 400 "sessionId required" for an empty sessionId.
void GetSystemInfo(http::Context& ctx, ssh::SSHManager& manager);
void GetSystemStats(http::Context& ctx, ssh::SSHManager& manager);

}  // namespace keldaro::handlers

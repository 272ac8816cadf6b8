#pragma once

#include "http/context.h"
#include "ssh/manager_fwd.h"

namespace keldaro::handlers {

// The human's view of the AI command windows and of its own terminals' AI-write permission, over
// the windows and terminals of `manager`:
//   GET  /api/v1/cmdwindow/list            {"success": true, "data": [windows]}
//   GET  /api/v1/cmdwindow/output?windowId {"success": true, "data": {"output": ...}}
//   POST /api/v1/cmdwindow/takeover        {"windowId", "takeover"}
//   POST /api/v1/cmdwindow/input           {"windowId", "input"}
//   POST /api/v1/cmdwindow/close           {"windowId"}
//   GET  /api/v1/terminal/permission?terminalId
//   POST /api/v1/terminal/permission       {"terminalId", "allow"}
void ListCmdWindows(http::Context& ctx, ssh::SSHManager& manager);
void GetCmdWindowOutput(http::Context& ctx, ssh::SSHManager& manager);
void SetCmdWindowTakeover(http::Context& ctx, ssh::SSHManager& manager);
void InputCmdWindow(http::Context& ctx, ssh::SSHManager& manager);
void CloseCmdWindow(http::Context& ctx, ssh::SSHManager& manager);
void GetTerminalPermission(http::Context& ctx, ssh::SSHManager& manager);
void SetTerminalPermission(http::Context& ctx, ssh::SSHManager& manager);

}  // namespace keldaro::handlers

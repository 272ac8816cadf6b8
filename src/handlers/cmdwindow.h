#pragma once

#include "http/context.h"

namespace keldaro::handlers {

// The human's view of the AI command windows and of its own terminals' AI-write permission:
//   GET  /api/v1/cmdwindow/list            {"success": true, "data": [windows]}
//   GET  /api/v1/cmdwindow/output?windowId {"success": true, "data": {"output": ...}}
//   POST /api/v1/cmdwindow/takeover        {"windowId", "takeover"}
//   POST /api/v1/cmdwindow/input           {"windowId", "input"}
//   POST /api/v1/cmdwindow/close           {"windowId"}
//   GET  /api/v1/terminal/permission?terminalId
//   POST /api/v1/terminal/permission       {"terminalId", "allow"}
void ListCmdWindows(http::Context& ctx);
void GetCmdWindowOutput(http::Context& ctx);
void SetCmdWindowTakeover(http::Context& ctx);
void InputCmdWindow(http::Context& ctx);
void CloseCmdWindow(http::Context& ctx);
void GetTerminalPermission(http::Context& ctx);
void SetTerminalPermission(http::Context& ctx);

}  // namespace keldaro::handlers

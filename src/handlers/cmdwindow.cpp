/*
 * Answers the HTTP requests through which a person watches and steers the AI command windows and
 * decides whether the AI may write to a terminal. Apart from the plain listing, a handler first
 * takes its id from the query or from a bound JSON body and answers 400 when that fails. It then
 * makes one call on the manager or its command windows, turning a failed result into an error
 * status and a good one into a success object. Nothing is kept between requests; all state lives
 * behind the manager.
 */
#include "handlers/cmdwindow.h"

#include "handlers/envelope.h"

#include <nlohmann/json.hpp>

#include "http/json_binding.h"
#include "ssh/cmd_window.h"
#include "ssh/manager.h"
#include "ssh/records_json.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

struct TakeoverRequest {
  std::string windowId;
  bool takeover = false;
};
// The flag is marked Present while the id is Required, because false is a meaningful value here:
// it gives writing back to the AI.
const auto kTakeoverFields = http::JsonFields<TakeoverRequest>{
    http::field("windowId", &TakeoverRequest::windowId, http::Required),
    http::field("takeover", &TakeoverRequest::takeover, http::Present),
};

struct InputRequest {
  std::string windowId;
  std::string input;
};
// The input text goes on to the window just as it was sent; nothing here trims it or adds a line
// ending.
const auto kInputFields = http::JsonFields<InputRequest>{
    http::field("windowId", &InputRequest::windowId, http::Required),
    http::field("input", &InputRequest::input, http::Present),
};

struct CloseRequest {
  std::string windowId;
};
const auto kCloseFields = http::JsonFields<CloseRequest>{
    http::field("windowId", &CloseRequest::windowId, http::Required),
};

struct PermissionRequest {
  std::string terminalId;
  bool allow = false;
};
const auto kPermissionFields = http::JsonFields<PermissionRequest>{
    http::field("terminalId", &PermissionRequest::terminalId, http::Required),
    http::field("allow", &PermissionRequest::allow, http::Present),
};

}  // namespace

void ListCmdWindows(http::Context& ctx, ssh::SSHManager& manager) {
  ordered_json data = ordered_json::array();  // [] rather than null when there is none
  for (const auto& w : manager.CmdWindows().ListWindows()) data.push_back(ssh::toJson(w));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void GetCmdWindowOutput(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("windowId", "");
  // A missing parameter and an empty one are refused alike, since the default is the empty string.
  if (id.empty()) return answerFailure(ctx, 400, "缺少 windowId");
  auto output = manager.CmdWindows().Snapshot(id);
  if (!output) return answerFailure(ctx, 404, output.error().message());
  ctx.json(200, ordered_json{{"success", true}, {"data", {{"output", *output}}}});
}

void SetCmdWindowTakeover(http::Context& ctx, ssh::SSHManager& manager) {
  TakeoverRequest req;
  if (!http::bindJson(ctx.body(), req, kTakeoverFields)) return answerFailure(ctx, 400, "windowId and takeover required");
  if (auto r = manager.CmdWindows().SetTakeover(req.windowId, req.takeover); !r) {
    return answerFailure(ctx, 404, r.error().message());
  }
  // The answer is built from the request, not read back from the window. The two flags are
  // opposites: takeover true is reported with aiWriteAllowed false.
  ctx.json(200, ordered_json{{"success", true}, {"data", {{"takeover", req.takeover}, {"aiWriteAllowed", !req.takeover}}}});
}

void InputCmdWindow(http::Context& ctx, ssh::SSHManager& manager) {
  InputRequest req;
  if (!http::bindJson(ctx.body(), req, kInputFields)) return answerFailure(ctx, 400, "windowId and input required");
  // Whatever the error, a failed input answers 409, where takeover and close answer 404; only the
  // message tells the causes apart.
  if (auto r = manager.CmdWindows().Input(req.windowId, req.input); !r) {
    return answerFailure(ctx, 409, r.error().message());
  }
  ctx.json(200, ordered_json{{"success", true}});
}

void CloseCmdWindow(http::Context& ctx, ssh::SSHManager& manager) {
  CloseRequest req;
  if (!http::bindJson(ctx.body(), req, kCloseFields)) return answerFailure(ctx, 400, "windowId required");
  if (auto r = manager.CmdWindows().CloseWindow(req.windowId); !r) {
    return answerFailure(ctx, 404, r.error().message());
  }
  ctx.json(200, ordered_json{{"success", true}});
}

void GetTerminalPermission(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("terminalId", "");
  if (id.empty()) return answerFailure(ctx, 400, "terminalId required");
  // Terminal permissions are asked of the manager itself, not of CmdWindows(), so a window id does
  // not belong here.
  auto allowed = manager.GetTerminalPermission(id);
  if (!allowed) return answerFailure(ctx, 404, allowed.error().message());
  ctx.json(200, ordered_json{{"success", true}, {"data", {{"terminalId", id}, {"aiWriteAllowed", *allowed}}}});
}

void SetTerminalPermission(http::Context& ctx, ssh::SSHManager& manager) {
  PermissionRequest req;
  if (!http::bindJson(ctx.body(), req, kPermissionFields)) return answerFailure(ctx, 400, "terminalId and allow required");
  if (auto r = manager.SetTerminalPermission(req.terminalId, req.allow); !r) {
    return answerFailure(ctx, 404, r.error().message());
  }
  // Here allow is reported unchanged as aiWriteAllowed, the reverse sense of the takeover flag
  // above.
  ctx.json(200, ordered_json{{"success", true}, {"data", {{"terminalId", req.terminalId}, {"aiWriteAllowed", req.allow}}}});
}

}  // namespace keldaro::handlers

/*
 * Turns HTTP requests into process queries and kills on a remote session, and their results into
 * JSON. A handler first checks its parameters and answers 400 for bad ones, then calls the
 * matching system function with the shared SSH manager, and answers 500 if that fails. The helpers
 * that refuse a request also write its answer, so a handler must return at once after them or a
 * second answer would follow. The port lookup uses a different failure shape from the other
 * routes.
 */
#include "handlers/process.h"

#include "handlers/envelope.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/json_binding.h"
#include "system/processes.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

void answerError(http::Context& ctx, int status, const std::string& text) {
  ctx.json(status, ordered_json{{"error", text}});
}

// The session of a listing route; empty when it is missing, the 400 already answered.
std::string sessionOrRefuse(http::Context& ctx) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) answerError(ctx, 400, "Session ID required");
  return id;
}

// The qualified call to system::toJson is looked up where the template is defined, so a new
// element type needs its overload declared in a header included above.
template <class T>
void answerList(http::Context& ctx, const std::vector<T>& items) {
  ordered_json data;  // null for an empty list
  for (const auto& item : items) data.push_back(system::toJson(item));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

struct KillRequest {
  std::string sessionId;
  std::string pid;
  std::string signal;
};
// No field is marked http::Required, so the PID is judged by checkedKillPid in the handler and not
// by the binding.
const auto kKillFields = http::JsonFields<KillRequest>{
    http::field("sessionId", &KillRequest::sessionId),
    http::field("pid", &KillRequest::pid),
    http::field("signal", &KillRequest::signal),
};

// 1 to 65535 written in decimal digits only.
std::optional<int> portNumber(const std::string& text) {
  // Five digits at most keep the sum below 100000, so the int cannot overflow. Leading zeros count
  // towards the length: "00080" gives 80, but "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // "443" builds up as 4, 44, 443.
    port = port * 10 + (c - '0');
  }
  // Catches what the length check lets through: 0, and 65536 to 99999.
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

}  // namespace

void ProcessHandler::ListProcesses(http::Context& ctx) const {
  std::string id = sessionOrRefuse(ctx);
  if (id.empty()) return;
  auto rows = system::ListProcesses(sshManager_, id);
  if (!rows) return answerError(ctx, 500, rows.error().message());
  answerList(ctx, *rows);
}

void ProcessHandler::KillProcess(http::Context& ctx) const {
  KillRequest req;
  if (auto r = http::bindJson(ctx.body(), req, kKillFields); !r) return answerError(ctx, 400, r.error().message());
  // Checked here as well as in KillProcess so that only the refusal answers 400: a failure of
  // the session may carry any kind.
  if (auto pid = system::checkedKillPid(req.pid); !pid) return answerError(ctx, 400, pid.error().message());
  if (auto r = system::KillProcess(sshManager_, req.sessionId, req.pid, req.signal); !r) {
    return answerError(ctx, 500, r.error().message());
  }
  ctx.json(200, ordered_json{{"success", true}});
}

void ProcessHandler::GetPerformance(http::Context& ctx) const {
  std::string id = sessionOrRefuse(ctx);
  if (id.empty()) return;
  auto sample = system::GetPerformance(sshManager_, id);
  if (!sample) return answerError(ctx, 500, sample.error().message());
  // The sample becomes "data" directly, without the per-item conversion that answerList does.
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(*sample)}});
}

void ProcessHandler::ListStartup(http::Context& ctx) const {
  std::string id = sessionOrRefuse(ctx);
  if (id.empty()) return;
  auto units = system::ListStartup(sshManager_, id);
  if (!units) return answerError(ctx, 500, units.error().message());
  answerList(ctx, *units);
}

void ProcessHandler::GetAppHistory(http::Context& ctx) const {
  std::string id = sessionOrRefuse(ctx);
  if (id.empty()) return;
  auto lines = system::GetAppHistory(sshManager_, id);
  if (!lines) return answerError(ctx, 500, lines.error().message());
  answerList(ctx, *lines);
}

void ProcessHandler::FindProcessByPort(http::Context& ctx) const {
  std::string id = ctx.queryOr("sessionId", "");
  std::string portText = ctx.queryOr("port", "");
  // Only absent or empty parameters are refused here; a port such as "abc" passes and gets the
  // range message from the next check.
  if (id.empty() || portText.empty()) return answerFailure(ctx, 400, "sessionId 和 port 参数必填");
  auto port = portNumber(portText);
  if (!port) return answerFailure(ctx, 400, "端口号无效，必须在 1-65535 之间");
  auto lookup = system::FindProcessByPort(sshManager_, id, *port);
  if (!lookup) return answerFailure(ctx, 500, "执行查询失败: " + lookup.error().message());
  // A port that nobody uses is a successful lookup, so it answers 200 with "found" false. There is
  // no default case: a new Kind without its own case would leave the function without any answer
  // being sent.
  switch (lookup->kind) {
    case system::PortLookup::Kind::Found:
      return ctx.json(200, ordered_json{{"success", true}, {"found", true}, {"data", system::toJson(lookup->owner)}});
    case system::PortLookup::Kind::NotFound:
      return ctx.json(200, ordered_json{{"success", true},
                                        {"found", false},
                                        {"message", fmt::format("未找到使用端口 {} 的进程", *port)}});
    case system::PortLookup::Kind::Unreadable:
      return answerFailure(ctx, 500, "解析进程信息失败");
  }
}

}  // namespace keldaro::handlers

/*
 * Lists, controls, reads, edits, creates and deletes systemd units over an SSH session, and
 * fetches their logs. Apart from the listing, a handler takes its input from the body or the
 * query, passes the unit name through unitOrRefuse, and uses only the normalised name in the
 * system calls that follow. Checks that need no session come first, so a bad request is refused
 * before a command is run. bindOrRefuse and unitOrRefuse have already answered when they fail, so
 * the caller just returns.
 */
#include "handlers/services.h"

#include "handlers/envelope.h"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/json_binding.h"
#include "system/services.h"
#include "utils/result.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

// The normalised unit name; nullopt when refused, the 400 already answered.
std::optional<std::string> unitOrRefuse(http::Context& ctx, const std::string& name) {
  auto unit = system::normalizeUnitName(name);
  if (!unit) {
    answerFailure(ctx, 400, unit.error().message());
    return std::nullopt;
  }
  return std::move(*unit);
}

struct ActionRequest {
  std::string sessionId;
  std::string unit;
  std::string action;
};
const auto kActionFields = http::JsonFields<ActionRequest>{
    http::field("sessionId", &ActionRequest::sessionId, http::Required),
    http::field("unit", &ActionRequest::unit, http::Required),
    http::field("action", &ActionRequest::action, http::Required),
};

struct SaveRequest {
  std::string sessionId;
  std::string unit;
  std::string content;
};
const auto kSaveFields = http::JsonFields<SaveRequest>{
    http::field("sessionId", &SaveRequest::sessionId, http::Required),
    http::field("unit", &SaveRequest::unit, http::Required),
    http::field("content", &SaveRequest::content, http::Required),
};

struct CreateRequest {
  std::string sessionId;
  std::string name;
  std::string description;
  std::string execStart;
  std::string workingDir;
  std::string user;
  bool autoStart = false;
};
// Only the session, the name and the start command are required. The other keys may be absent and
// then keep the defaults of CreateRequest, so autoStart stays false.
const auto kCreateFields = http::JsonFields<CreateRequest>{
    http::field("sessionId", &CreateRequest::sessionId, http::Required),
    http::field("name", &CreateRequest::name, http::Required),
    http::field("description", &CreateRequest::description),
    http::field("execStart", &CreateRequest::execStart, http::Required),
    http::field("workingDir", &CreateRequest::workingDir),
    http::field("user", &CreateRequest::user),
    http::field("autoStart", &CreateRequest::autoStart),
};

struct DeleteRequest {
  std::string sessionId;
  std::string unit;
};
const auto kDeleteFields = http::JsonFields<DeleteRequest>{
    http::field("sessionId", &DeleteRequest::sessionId, http::Required),
    http::field("unit", &DeleteRequest::unit, http::Required),
};

}  // namespace

void ListServices(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  // The listing reports its failures as a bare "error" key, unlike the other handlers here, which
  // go through answerFailure.
  if (id.empty()) return ctx.json(400, ordered_json{{"error", "Session ID required"}});
  auto rows = system::ListServices(manager, id);
  if (!rows) return ctx.json(500, ordered_json{{"error", rows.error().message()}});
  ordered_json data;  // null for an empty list
  for (const auto& row : *rows) data.push_back(toJson(row));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void ServiceAction(http::Context& ctx, ssh::SSHManager& manager) {
  ActionRequest req;
  if (!bindOrRefuse(ctx, req, kActionFields)) return;
  // Both the action and the unit name must pass before RunServiceAction is called, so an
  // unsupported action never gets to the session.
  if (!system::isServiceAction(req.action)) return answerFailure(ctx, 400, "不支持的操作");
  auto unit = unitOrRefuse(ctx, req.unit);
  if (!unit) return;
  auto out = system::RunServiceAction(manager, req.sessionId, req.action, *unit);
  if (!out) return answerFailure(ctx, 500, "操作失败: " + out.error().message());
  ctx.json(200, ordered_json{{"success", true}, {"message", "操作成功"}, {"output", std::move(*out)}});
}

void GetServiceUnit(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  std::string name = ctx.queryOr("unit", "");
  // Tested before the name is normalised, so that an absent unit gets the missing-parameter
  // message and not the text of a refused name.
  if (id.empty() || name.empty()) return answerFailure(ctx, 400, "缺少参数");
  auto unit = unitOrRefuse(ctx, name);
  if (!unit) return;
  auto file = system::ReadUnit(manager, id, *unit);
  if (!file) return answerFailure(ctx, 500, "读取失败: " + file.error().message());
  ctx.json(200, ordered_json{{"success", true},
                             {"data", ordered_json{{"path", std::move(file->path)}, {"content", std::move(file->content)}}}});
}

void SaveServiceUnit(http::Context& ctx, ssh::SSHManager& manager) {
  SaveRequest req;
  if (!bindOrRefuse(ctx, req, kSaveFields)) return;
  auto unit = unitOrRefuse(ctx, req.unit);
  if (!unit) return;
  // Content that holds the end marker alone on a line is refused before SaveUnit is called, so the
  // unit already on the host stays as it was.
  if (system::holdsUnitEndMarker(req.content)) {
    return answerFailure(ctx, 400, "内容不能包含单独一行的 " + std::string(system::kUnitEndMarker));
  }
  if (auto r = system::SaveUnit(manager, req.sessionId, *unit, req.content); !r) {
    return answerFailure(ctx, 500, "保存失败: " + r.error().message());
  }
  answerDone(ctx, "已保存并重载");
}

void CreateService(http::Context& ctx, ssh::SSHManager& manager) {
  CreateRequest req;
  if (!bindOrRefuse(ctx, req, kCreateFields)) return;
  auto unit = unitOrRefuse(ctx, req.name);
  if (!unit) return;
  // Tests the sanitised form, so a command that sanitising reduces to nothing is refused even
  // though the raw text was not empty.
  if (system::sanitizeUnitValue(req.execStart).empty()) return answerFailure(ctx, 400, "启动命令不能为空");
  // The strings are moved out of req and unit here, so the code below must read them from service.
  // The session ID is left in place because the three calls that follow still need it.
  system::NewService service{.unit = std::move(*unit),
                             .description = std::move(req.description),
                             .execStart = std::move(req.execStart),
                             .workingDir = std::move(req.workingDir),
                             .user = std::move(req.user),
                             .autoStart = req.autoStart};
  // Runs before WriteNewUnit, so that creating a service under a name already taken answers 409
  // and leaves the existing unit file alone.
  if (system::UnitFileExists(manager, req.sessionId, service.unit)) return answerFailure(ctx, 409, "同名服务已存在");
  if (auto r = system::WriteNewUnit(manager, req.sessionId, service); !r) {
    return answerFailure(ctx, 500, "创建失败: " + r.error().message());
  }
  // The service exists now whatever the start does: a failed start is still a success.
  if (auto r = system::StartNewUnit(manager, req.sessionId, service); !r) {
    return answerDone(ctx, "已创建，但启动失败: " + r.error().message());
  }
  // Reached only when both the write and the start succeeded. The start failure above also answers
  // success, and differs from this only in its message.
  answerDone(ctx, "服务已创建并启动");
}

void DeleteService(http::Context& ctx, ssh::SSHManager& manager) {
  DeleteRequest req;
  if (!bindOrRefuse(ctx, req, kDeleteFields)) return;
  auto unit = unitOrRefuse(ctx, req.unit);
  if (!unit) return;
  // Only units this program can have written may go; an unknown unit (empty path) goes on.
  std::string path = system::UnitFragmentPath(manager, req.sessionId, *unit);
  // The test is a prefix match on the path of the unit's file: /etc/systemd/system/app.service
  // goes on to DeleteUnit, while /usr/lib/systemd/system/ssh.service answers 403 with the path in
  // the message.
  if (!path.empty() && !path.starts_with(system::kUnitFolder)) {
    return answerFailure(ctx, 403, "系统自带服务不允许删除(位于 " + path + "),如需禁用请用 mask");
  }
  if (auto r = system::DeleteUnit(manager, req.sessionId, *unit); !r) {
    return answerFailure(ctx, 500, "删除失败: " + r.error().message());
  }
  answerDone(ctx, "服务已删除");
}

void GetServiceLogs(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  std::string name = ctx.queryOr("unit", "");
  if (id.empty() || name.empty()) return answerFailure(ctx, 400, "缺少参数");
  auto unit = unitOrRefuse(ctx, name);
  if (!unit) return;
  // An absent parameter is handed on as nullopt, so journalLineCount decides the count in both
  // cases: no value gives 200 lines, "50" gives 50, and "5000" is out of range and gives 200
  // again.
  auto lines = ctx.query("lines");
  auto journal = system::ServiceJournal(manager, id, *unit,
                                        system::journalLineCount(lines ? std::optional<std::string_view>(*lines) : std::nullopt));
  // The reason stands in place of the journal, so the front end shows it there.
  std::string data = journal ? std::move(*journal) : "无法获取日志(可能未安装 journald 或无权限): " + journal.error().message();
  // The status is 200 and "success" is true even when the journal could not be read, so a client
  // can tell the two apart only by the text.
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

}  // namespace keldaro::handlers

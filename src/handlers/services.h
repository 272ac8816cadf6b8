#pragma once

#include "http/context.h"
#include "ssh/manager_fwd.h"

namespace keldaro::handlers {

// The systemd service routes over the sessions of `manager` (system/services.h). The listing
// answers {"success": true, "data": [ServiceRow...] or null} or {"error": text}; the others the
// envelope {"success", "message"} plus their own keys. A body that does not bind answers 400
// "参数错误: " + the binding error; a unit name that normalizeUnitName refuses, 400 with its text.
//   GET  /api/v1/process/services?sessionId        400 "Session ID required"; 500 the command's text
//   POST /api/v1/process/service/action {"sessionId", "unit", "action"}
//        "操作成功" + "output"; 400 "不支持的操作" (checked before the name); 500 "操作失败: ..."
//   GET  /api/v1/process/service/unit?sessionId&unit   "data" = {"path", "content"}; 400 "缺少参数";
//        500 "读取失败: ..."
//   POST /api/v1/process/service/unit {"sessionId", "unit", "content"}   "已保存并重载" (backup
//        first); 400 for content holding the line "KELDARO_UNIT_EOF"; 500 "保存失败: ..."
//   POST /api/v1/process/service/create {"sessionId", "name", "description", "execStart",
//        "workingDir", "user", "autoStart"}   "服务已创建并启动", or success with
//        "已创建，但启动失败: ..."; 400 "启动命令不能为空"; 409 "同名服务已存在"; 500 "创建失败: ..."
//   POST /api/v1/process/service/delete {"sessionId", "unit"}   "服务已删除"; 403 for a unit file
//        outside /etc/systemd/system/; 500 "删除失败: ..." (the removal failed too)
//   GET  /api/v1/process/service/logs?sessionId&unit&lines   "data" = journal text (the last 200
//        lines unless lines is 1 to 2000), or the reason journalctl failed; 400 "缺少参数"
void ListServices(http::Context& ctx, ssh::SSHManager& manager);
void ServiceAction(http::Context& ctx, ssh::SSHManager& manager);
void GetServiceUnit(http::Context& ctx, ssh::SSHManager& manager);
void SaveServiceUnit(http::Context& ctx, ssh::SSHManager& manager);
void CreateService(http::Context& ctx, ssh::SSHManager& manager);
void DeleteService(http::Context& ctx, ssh::SSHManager& manager);
void GetServiceLogs(http::Context& ctx, ssh::SSHManager& manager);

}  // namespace keldaro::handlers

#pragma once

#include "http/context.h"
#include "ssh/manager_fwd.h"
#include "transfer/transfers.h"

namespace keldaro::handlers {

// The background transfers of the transfer jobs (transfer/transfers.h); each answers at once
// with {"success": true, "data": {"taskId"}} and reports the rest through the task.
//   POST /api/v1/files/transfer-local {"sessionId", "direction", "localPath", "remotePath",
//        "resume"}  400 "参数错误", 404 "会话不存在", 500 "SFTP不可用: <cause>"; a direction
//        other than "upload" and "download" fails the task with "无效的传输方向"
//   POST /api/v1/files/transfer-remote {"srcSessionId", "srcPath", "dstSessionId", "dstPath"}
//        400 "参数错误: <cause>", "源/目标会话与路径均不能为空", "源和目标不能是同一会话";
//        404 "源会话不存在", "目标会话不存在"
void TransferFileLocal(http::Context& ctx, ssh::SSHManager& manager, transfer::TransferJobs& jobs);
void TransferRemote(http::Context& ctx, ssh::SSHManager& manager, transfer::TransferJobs& jobs);

}  // namespace keldaro::handlers

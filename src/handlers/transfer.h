#pragma once

#include "http/context.h"
#include "transfer/registry.h"

namespace keldaro::handlers {

// The transfer tasks of the registry (transfer/registry.h). Answers:
//   GET  /api/v1/files/transfer/status?id   (or ?taskId when id is empty) "data" = the task's
//        record; without either, "data" = every record, [] when there are none;
//        404 "任务不存在"
//   POST /api/v1/files/transfer/cancel {"taskId"}  cancels a processing task and waits for its
//        cancel action; an ended task stays as it is. Both answer {"success": true, "message":
//        "任务已取消"}; 400 "参数错误", 404 "任务不存在"
void GetTransferStatus(http::Context& ctx, transfer::TransferRegistry& registry);
void CancelTransfer(http::Context& ctx, transfer::TransferRegistry& registry);

}  // namespace keldaro::handlers

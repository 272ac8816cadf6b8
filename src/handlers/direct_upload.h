#pragma once

#include "http/context.h"
#include "ssh/manager_fwd.h"
#include "transfer/direct_upload_tickets.h"
#include "transfer/direct_uploads.h"
#include "transfer/file_picker.h"
#include "transfer/registry.h"

namespace keldaro::handlers {

// POST /api/v1/files/pick-local: shows the picker and turns each chosen file into a ticket.
//   200 {"success": true, "data": {"files": [{"fileId", "name", "size"}...]}}
//   200 {"success": false, "cancelled": true, "message": "已取消选择"}   nothing chosen
//   400 no dialog on this system; 400 the tickets' own error (too many files, a file refused);
//   500 "打开文件选择对话框失败: <error>"
void PickLocalFiles(http::Context& ctx, transfer::FilePicker& picker, transfer::DirectUploadTickets& tickets);

// What DirectUploadFile works with; each must outlive the route.
struct DirectUploadServices {
  ssh::SSHManager& manager;
  transfer::TransferRegistry& registry;
  transfer::DirectUploadTickets& tickets;
  transfer::DirectUploads& uploads;
};

// POST /api/v1/files/direct-upload {"sessionId", "path" (remote folder), "fileId", "uploadId"}:
// starts uploading a picked file in the background as an upload task.
//   200 {"success": true, "message": "上传已开始", "data": {"taskId"}}
//   400 "请求参数错误", "缺少必要参数", "无效的目标路径", "无效的文件名", "无法读取源文件: <error>";
//   404 "会话不存在", "源文件不存在或选择已过期，请重新选择文件", "源文件不存在，请重新选择文件";
//   409 "上传任务 ID 正在使用中" when the client's uploadId names a task still processing;
//   500 "无法打开本地文件: <error>", "启动上传失败: <error>"
// Without uploadId the task is "up-" and the local time to the second, with "-2", "-3", ...
// added when an upload of the same second is still processing.
void DirectUploadFile(http::Context& ctx, const DirectUploadServices& services);

}  // namespace keldaro::handlers

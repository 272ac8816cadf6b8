#pragma once

#include "http/context.h"
#include "ssh/manager_fwd.h"
#include "transfer/registry.h"

namespace keldaro::handlers {

// Moving a file between the front end and a host inside one request.
//
//   POST /api/v1/files/upload  multipart form: the fields "sessionId", "path" (the target folder),
//        "fileSize" and "uploadId" (both optional), then the file part, which is streamed into
//        <path>/<file name> as it arrives and tracked as an upload task of `registry`; fields after
//        the file part are never read. The request lasts as long as the upload. Answers
//        200 {"success": true, "message": "上传成功", "data": {"taskId"}},
//        200 {"success": false, "cancelled": true, "message": "上传已取消"} after a cancel,
//        400 for a form that is not usable, 409 when "uploadId" names a task still processing,
//        500 "上传失败: <cause>" when the stream fails.
//   GET  /api/v1/files/download?sessionId&path  the file as the body, with ranges and conditional
//        requests on its modification time, named in Content-Disposition; 400 "缺少必要参数",
//        500 "打开文件失败: <cause>".
// Both block their worker thread for the whole transfer: never register them as quick.
void UploadFile(http::Context& ctx, ssh::SSHManager& manager, transfer::TransferRegistry& registry);
void DownloadFile(http::Context& ctx, ssh::SSHManager& manager);

}  // namespace keldaro::handlers

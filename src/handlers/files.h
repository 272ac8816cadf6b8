#pragma once

#include "http/context.h"
#include "ssh/manager_fwd.h"

namespace keldaro::handlers {

// The basic remote file routes, over the sessions of `manager`. Answers: {"success": bool, "message"?, "data"?}; a failure of the
// SSH manager answers 500 with the route's prefix followed by its text ("list failed: 会话不存在"),
// or 400 when it refused the request's input (a path holding a NUL byte).
//   GET  /api/v1/files/list?sessionId&path     "data" = [FileInfo...] or null; no path: login folder
//   GET  /api/v1/files/content?sessionId&path  "data" = the file's text
//   POST /api/v1/files/content  {"sessionId", "path", "content"}          "message" "saved"
//   POST /api/v1/files/delete   {"sessionId", "path"}                     "message" "deleted"
//   POST /api/v1/files/create   {"sessionId", "path", "type", "isDir"}    "message" "created"
//                               ("type" exactly "dir" or "isDir" true makes a folder)
//   POST /api/v1/files/rename   {"sessionId", "oldPath", "newPath"}       "message" "renamed"
//   POST /api/v1/files/copy     {"sessionId", "sourcePath", "destPath"}   "message" "copied"
//   GET  /api/v1/files/stat?sessionId&path     "data" = one FileInfo
void ListFiles(http::Context& ctx, ssh::SSHManager& manager);
void GetFileContent(http::Context& ctx, ssh::SSHManager& manager);
void SaveFileContent(http::Context& ctx, ssh::SSHManager& manager);
void DeleteFile(http::Context& ctx, ssh::SSHManager& manager);
void CreateFile(http::Context& ctx, ssh::SSHManager& manager);
void RenameFile(http::Context& ctx, ssh::SSHManager& manager);
void CopyFile(http::Context& ctx, ssh::SSHManager& manager);
void GetFileStat(http::Context& ctx, ssh::SSHManager& manager);

}  // namespace keldaro::handlers

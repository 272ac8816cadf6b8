#pragma once

#include "http/context.h"
#include "ssh/manager_fwd.h"

namespace keldaro::handlers {

// The file manager's tool routes, one operation of files/ each, over the sessions of `manager`.
// Answers {"success", "message" | "data"} and, for install and archive, the remote log as
// "output"; the operation's own text follows each route's prefix.
//   POST /api/v1/files/paste        {"sessionId","sourcePath","destPath","action":"copy"|"cut"}
//                                   409 with "skipped" true when the target exists
//   POST /api/v1/files/search       {"sessionId","path","pattern"|"keyword","isRegex"}
//                                   "data" = [SearchFileResult...], [] without hits
//   GET  /api/v1/files/dependencies?sessionId   "data" = {"tar": true, ...}
//   POST /api/v1/files/dependencies {"sessionId","tools":[...]}
//   POST /api/v1/files/archive      {"sessionId","action":"extract"|"compress","files","source","dest","format"}
//   GET  /api/v1/files/disks?sessionId          "data" = [DiskInfo...] or null
//   POST /api/v1/files/chmod        {"sessionId","path","mode","recursive"}
void PasteFile(http::Context& ctx, ssh::SSHManager& manager);
void SearchFiles(http::Context& ctx, ssh::SSHManager& manager);
void CheckDependencies(http::Context& ctx, ssh::SSHManager& manager);
void InstallDependencies(http::Context& ctx, ssh::SSHManager& manager);
void ArchiveFile(http::Context& ctx, ssh::SSHManager& manager);
void GetDisks(http::Context& ctx, ssh::SSHManager& manager);
void Chmod(http::Context& ctx, ssh::SSHManager& manager);

}  // namespace keldaro::handlers

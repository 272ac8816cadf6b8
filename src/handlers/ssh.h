#pragma once

#include <vector>

#include "config/config.h"
#include "http/context.h"
#include "ssh/manager_fwd.h"
#include "storage/ssh_history.h"
#include "transfer/transfers.h"

namespace keldaro::handlers {

// Login and the SSH session routes, over the server's SSH manager and SSH history. Answers: {"success": bool, "message"?, "data"?}.
//   POST   /api/v1/auth/login        {"success", "message": "login ok", "token"}
//   POST   /api/v1/auth/logout       {"success", "message": "logout ok"}
//   POST   /api/v1/ssh/connect       ConnectRequest → "data" {"sessionId", "host", "port", "username"}
//   GET    /api/v1/ssh/history       "data" = the history, secrets decrypted
//   PUT    /api/v1/ssh/history/:id   {"alias", "auto_connect"}
//   DELETE /api/v1/ssh/history/:id
//   GET    /api/v1/ssh/sessions      "data" = [{"sessionId", "host", "port", "username", "alias",
//                                    "connectedAt": "YYYY-MM-DD HH:MM:SS"}] or null
//   DELETE /api/v1/ssh/sessions/:id
//   POST   /api/v1/ssh/execute       {"sessionId", "command"} → "data" = standard output
//   GET    /api/v1/ssh/health?sessionId   always 200: "healthy", "reconnected", ...
//   POST   /api/v1/files/transfer    {"sourceSessionId", "sourcePath", "destSessionId", "destPath"}
//                                    copies host to host while the request waits: "transferred";
//                                    400 for a file onto itself, else 500 "transfer failed: <cause>";
//                                    or {"sessionId", "direction", "localPath", "remotePath"} starts a
//                                    background copy: "data" {"taskId"}; 400 "无效的传输方向" for a
//                                    direction other than "upload" and "download"; else 400
//                                    "bad request" / "invalid params"
//   GET    /ws/ssh?sessionId         the terminal socket
void Login(http::Context& ctx, const config::Config& config);
void Logout(http::Context& ctx);
void ConnectSSH(http::Context& ctx, ssh::SSHManager& manager, storage::Storage& history);
void GetHistory(http::Context& ctx, const storage::Storage& history);
void UpdateHistory(http::Context& ctx, storage::Storage& history);
void DeleteHistory(http::Context& ctx, storage::Storage& history);
void GetSessions(http::Context& ctx, const ssh::SSHManager& manager, const storage::Storage& history);
void DisconnectSSH(http::Context& ctx, ssh::SSHManager& manager);
void ExecuteCommand(http::Context& ctx, ssh::SSHManager& manager);
void CheckHealth(http::Context& ctx, ssh::SSHManager& manager);
void TransferFile(http::Context& ctx, ssh::SSHManager& manager, transfer::TransferJobs& jobs);
// Admits a request without an Origin or from a trusted local origin on one of `trustedPorts`.
void WebSocketSSH(http::Context& ctx, ssh::SSHManager& manager, const std::vector<int>& trustedPorts);

}  // namespace keldaro::handlers

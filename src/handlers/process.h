#pragma once

#include "http/context.h"
#include "ssh/manager_fwd.h"

namespace keldaro::handlers {

// The process manager's routes over the sessions of one SSH manager (system/processes.h).
// Success answers {"success": true} plus "data"; failures answer {"error": text} alone, except
// find-by-port, which answers in the envelope with "success" and "message". Empty lists are null.
//   GET  /api/v1/process/list?sessionId         "data" = [ProcessInfo], highest CPU share first
//   POST /api/v1/process/kill {"sessionId", "pid", "signal"}   400 for a body that does not bind
//                                               and for a PID that is refused (not a positive
//                                               decimal number, or 1) before anything runs
//   GET  /api/v1/process/performance?sessionId  "data" = the raw sample; 500 "Failed to read
//                                               meminfo: ..." (net/dev, df, stat likewise)
//   GET  /api/v1/process/startup?sessionId      "data" = [{"name", "state", "path"}]
//   GET  /api/v1/process/history?sessionId      "data" = [HistoryInfo], newest first
//   GET  /api/v1/process/find-by-port?sessionId&port   "found" true with "data", or false with
//                                               "未找到使用端口 <port> 的进程"
// The four listing routes answer 400 "Session ID required" without a sessionId; other command
// failures answer 500 with the command API's message.
//
// Holds a reference only: the manager must outlive the handler. Read-only, so any number of
// requests may use it at once.
class ProcessHandler {
 public:
  explicit ProcessHandler(ssh::SSHManager& manager) : sshManager_(manager) {}

  void ListProcesses(http::Context& ctx) const;
  void KillProcess(http::Context& ctx) const;
  void GetPerformance(http::Context& ctx) const;
  void ListStartup(http::Context& ctx) const;
  void GetAppHistory(http::Context& ctx) const;
  void FindProcessByPort(http::Context& ctx) const;

 private:
  ssh::SSHManager& sshManager_;
};

inline ProcessHandler NewProcessHandler(ssh::SSHManager& manager) { return ProcessHandler(manager); }

}  // namespace keldaro::handlers

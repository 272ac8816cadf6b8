#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "http/context.h"

namespace keldaro::middleware {

// One audit record, written as one JSON line with the keys in this order.
struct AuditLogEntry {
  std::string timestamp;  // arrival at the layer: RFC 3339 to the second, local offset
  std::string user;       // the context value "user"; "anonymous" when absent or empty
  std::string method;
  std::string path;       // as sent, never the query: a `token` parameter stays out of the log
  std::string clientIp;   // the peer's address
  int status = 200;
  std::string duration;   // utils::durationText of the time spent in the rest of the chain
  std::string error;      // "Error #01: ...\n" per attached error; left out of the line when empty
};

// An append-only audit file, "audit.log" in `folder`, opened by the first call that needs it and
// kept open for the object's life. A failed open logs "Failed to open audit log file: ..." once;
// every record after it is dropped, even when the obstacle goes away later.
//
// Thread safety: every method may be called from any thread at once; the first callers wait for
// the one that opens the file.
class AuditLog {
 public:
  // A relative `folder` is resolved against the working folder at the first record, not now.
  explicit AuditLog(std::filesystem::path folder);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // The first call creates `folder` (0755, with its parents) when it does not exist and opens
  // the file (created 0666, appended to, never truncated); later calls do nothing.
  void ensureOpen();
  // Appends `entry` as compact JSON and a line feed in one write. Dropped when the file is not
  // open; a failed write is ignored, so the request it describes is never affected.
  void logEntry(const AuditLogEntry& entry);

 private:
  std::filesystem::path folder_;
  std::once_flag openOnce_;
  int fd_ = -1;  // set inside openOnce_, read-only afterwards
  // Orders the appends. O_APPEND alone keeps a write at the end of a local file, but not on every
  // file system (NFS), and a record must never be cut by another. A leaf lock: held for one
  // write(2), nothing else is taken or waited for under it.
  std::mutex writeMu_;
};

// The audit layer: after the rest of the chain returns, appends one record of the request to
// `log`. A chain that throws leaves no record, so the recovery layer belongs outside this one; an
// upgraded WebSocket is recorded when its handler returns, with status 200. The request body is
// never touched. `log` must outlive the handler.
http::Handler UserModeBoundary(AuditLog& log);

}  // namespace keldaro::middleware

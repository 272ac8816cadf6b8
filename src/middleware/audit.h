#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "app/log_writer.h"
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
// kept open for the object's life (and until its last queued record is written). A failed open
// logs "Failed to open audit log file: ..." once; every record after it is dropped, even when the
// obstacle goes away later. Records are written by `writer`, in the order they were handed over,
// each whole or not at all; a record the writer has to drop is counted in the process log.
//
// Thread safety: every method may be called from any thread at once; the first callers wait for
// the one that opens the file.
class AuditLog {
 public:
  // A relative `folder` is resolved against the working folder at the first record, not now.
  // `writer` must outlive the object. The destructor waits up to two seconds for the records
  // handed over.
  explicit AuditLog(std::filesystem::path folder, app::LogWriter& writer = app::logWriter());
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // The first call creates `folder` (0755, with its parents) when it does not exist and opens
  // the file (created 0666, appended to, never truncated); later calls do nothing.
  void ensureOpen();
  // Hands `entry`, as compact JSON and a line feed, to the writer. Dropped when the file is not
  // open; a failed write is counted in the process log, so the request it describes is never
  // affected.
  void logEntry(const AuditLogEntry& entry);
  // Waits until every record handed over so far is in the file, or until `deadline`; true iff
  // they all are.
  [[nodiscard]] bool flush(std::chrono::steady_clock::time_point deadline);

 private:
  std::filesystem::path folder_;
  app::LogWriter& writer_;
  std::once_flag openOnce_;
  // Set inside openOnce_, read-only afterwards. The writer is the file's only writer, so a record
  // is never cut by another, on NFS too.
  std::shared_ptr<app::LogWriter::Target> file_;
};

// The audit layer: after the rest of the chain returns, appends one record of the request to
// `log`. A chain that throws leaves no record, so the recovery layer belongs outside this one; an
// upgraded WebSocket is recorded when its handler returns, with status 200. The request body is
// never touched. `log` must outlive the handler.
http::Handler UserModeBoundary(AuditLog& log);

}  // namespace keldaro::middleware

#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "ssh/manager.h"
#include "ssh/sftp_client.h"
#include "transfer/registry.h"
#include "utils/result.h"

// The background copies between the workstation and the hosts, and from host to host, each a
// task of the transfer registry.

namespace keldaro::transfer {

// Between a local path and a path on one host, in either direction.
struct LocalTransfer {
  std::string direction;  // "upload" or "download"; anything else fails the task
  std::string localPath;
  std::string remotePath;
  bool resume = false;  // append to a partial target whose first bytes match the source
};

// One file from one session's host to another's.
struct RemoteTransfer {
  std::string srcSessionId;
  std::string srcPath;
  std::string dstSessionId;
  std::string dstPath;
};

// The last element of `path`, "/" and "\" both separating and trailing separators ignored; ""
// when there is none ("", ".", separators only).
std::string lastPathElement(std::string_view path);

// Runs every background transfer on a worker thread of its own and owns those threads.
//
// Cancelling a task (TransferRegistry::cancel) raises its stop flag: the worker notices between
// pieces (a remote read or write that waits is cut at once), closes its files and leaves the task
// "cancelled". A download never writes its final local path directly: it fills a hidden sibling
// that replaces the target only once complete, so a failed or cancelled download leaves the old
// file (or none) there. A resumed copy appends only when the SHA-256 of the target's bytes equals
// that of the source's first as many bytes; otherwise it starts over.
//
// Thread safety: every method may be called from any thread. `manager` and `registry` must
// outlive the object; the destructor cancels whatever still runs and joins every worker.
class TransferJobs {
 public:
  // Bytes a workstation copy moves per piece, and the pieces of a session-route download.
  static constexpr size_t kPiece = 256 * 1024;
  static constexpr size_t kSessionPiece = 32 * 1024;

  TransferJobs(ssh::SSHManager& manager, TransferRegistry& registry);
  ~TransferJobs();
  TransferJobs(const TransferJobs&) = delete;
  TransferJobs& operator=(const TransferJobs&) = delete;

  // Registers a task (id: Unix nanoseconds; direction as given) and starts copying over `sftp`.
  // Fails only when no worker can be started or the jobs are shut down.
  [[nodiscard]] Result<std::string> startLocal(LocalTransfer request, std::shared_ptr<ssh::SftpClient> sftp);
  // The host-to-host copy: a "cross-server" task with id "xfer-<Unix nanoseconds>", its total
  // size from a stat of the source (0 when that fails or it is a directory).
  [[nodiscard]] Result<std::string> startRemote(RemoteTransfer request);
  // The session route's copy between the workstation and `sessionId`'s host: no resumption,
  // uploads in 32 KiB pieces through the upload stream, downloads in 32 KiB reads, a report per
  // piece. `direction` must be "upload" or "download" (the caller refuses others).
  [[nodiscard]] Result<std::string> startSessionTransfer(std::string sessionId, std::string direction,
                                                         std::string localPath, std::string remotePath);

  // Refuses new work, cancels every running task and joins its worker. Idempotent.
  void shutdown();
  // Workers started and not yet joined (finished ones are joined at the next start).
  size_t workerCount() const;

 private:
  struct Worker {
    std::string taskId;
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };

  // Registers `task` under a fresh id "<prefix><Unix nanoseconds>", with a cancel action that
  // raises `stop`.
  [[nodiscard]] Result<std::string> registerFresh(const std::string& prefix, NewTask task, std::stop_source stop);
  // Starts `work` on a worker of task `taskId`; a failure to start fails the task.
  template <class F>
  [[nodiscard]] Result<std::string> launch(const std::string& taskId, F work);
  void reapFinished();

  ssh::SSHManager& manager_;
  TransferRegistry& registry_;
  std::atomic<int64_t> lastStamp_{0};  // the last id stamp handed out, so ids never repeat

  // Guards workers_ and stopping_. A leaf lock: never held while joining, cancelling or doing I/O.
  mutable std::mutex mu_;
  std::list<Worker> workers_;
  bool stopping_ = false;
};

}  // namespace keldaro::transfer

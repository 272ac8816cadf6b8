#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ssh/manager_fwd.h"
#include "transfer/direct_upload_tickets.h"
#include "transfer/registry.h"
#include "utils/result.h"

namespace keldaro::transfer {

// One accepted direct upload: an open local file going to `remotePath` of session `sessionId`
// as the registry task `taskId`, which the caller has registered already.
struct DirectUpload {
  std::string sessionId;
  std::string remotePath;
  std::string taskId;
  std::string name;
  std::string ticketId;  // removed from the tickets once the upload has succeeded
  int64_t size = 0;
  std::unique_ptr<files::FdSource> file;  // closed when the upload ends, whichever way
  std::stop_token cancel;  // the task's cancel signal from the registry
};

// Owns the threads of the direct uploads of one server, one per upload, and ends them: the
// destructor (or shutdown()) stops every upload still running and joins its thread.
//
// An upload replaces an existing remote file and reports its bytes into the registry, the first
// time at once and then at most every 100 ms by the registry's clock. At its end: a cancelled
// task is only logged; a failed stream fails the task with the error's text; a success removes
// the ticket and completes the task. A stop by shutdown() fails the task, never completes it.
//
// `manager`, `registry` and `tickets` must outlive this object. Thread safety: any thread.
class DirectUploads {
 public:
  DirectUploads(ssh::SSHManager& manager, TransferRegistry& registry, DirectUploadTickets& tickets);
  ~DirectUploads();
  DirectUploads(const DirectUploads&) = delete;
  DirectUploads& operator=(const DirectUploads&) = delete;

  // Starts `upload` on a thread of its own. Fails (ErrorKind::Closed after shutdown(), or when no
  // thread can be made) without touching the task: the caller then ends it.
  [[nodiscard]] Result<void> start(DirectUpload upload);
  // Stops every running upload, waits for their threads and refuses new ones.
  void shutdown();
  // Uploads whose threads have not yet been joined.
  size_t threads() const;

 private:
  struct Running {
    std::stop_source stop;
    std::thread thread;
  };

  void run(DirectUpload upload, std::stop_token stop);
  void finished(uint64_t serial);
  // Takes the threads of ended uploads out, for the caller to join outside the lock.
  std::vector<std::thread> takeEndedLocked();

  ssh::SSHManager& manager_;
  TransferRegistry& registry_;
  DirectUploadTickets& tickets_;

  // Guards running_, ended_, nextSerial_ and closed_. A leaf lock: no join, no I/O, no registry
  // call under it.
  mutable std::mutex mu_;
  std::map<uint64_t, Running> running_;
  std::vector<uint64_t> ended_;  // serials whose run() has returned
  uint64_t nextSerial_ = 1;
  bool closed_ = false;
};

}  // namespace keldaro::transfer

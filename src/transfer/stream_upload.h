#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/upload.h"
#include "ssh/manager.h"
#include "transfer/registry.h"
#include "utils/result.h"

// An upload that arrives as a stream (a request body) and runs while its caller waits, tracked as
// an upload task of the registry.

namespace keldaro::transfer {

// The last element of a client's file name, "/" and "\" both separating elements ("C:\a\b.txt"
// gives "b.txt"); "" when what is left cannot name a file in a folder ("", ".", "..", "/").
std::string uploadFileName(std::string_view clientName);

// "up-" followed by `now` in nanoseconds since the Unix epoch.
std::string newUploadTaskId(std::chrono::system_clock::time_point now);

// Decides when progress is worth a report: the first is due `every` after `start`, each later one
// `every` after the previous. Used by one thread at a time.
class ProgressThrottle {
 public:
  static constexpr auto kEvery = std::chrono::milliseconds(100);

  explicit ProgressThrottle(std::chrono::steady_clock::time_point start,
                            std::chrono::steady_clock::duration every = kEvery)
      : every_(every), last_(start) {}
  // True iff a report is due at `now`; a true answer counts as the report.
  bool due(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration every_;
  std::chrono::steady_clock::time_point last_;
};

struct StreamUpload {
  std::string sessionId;
  std::string remotePath;  // where the file goes, already joined and cleaned
  std::string name;        // the task's name
  std::string taskId;
  int64_t fileSize = 0;    // declared; 0 when none, else the stream must bring exactly this many
};

enum class StreamUploadEnd {
  Completed,  // the task is "completed" with the declared size
  Cancelled,  // the task was cancelled; the new remote file is gone
  Failed,     // the task is "failed" with `error`; the new remote file is gone
  Refused,    // a task of that id is still processing: nothing registered, nothing written
};

struct StreamUploadOutcome {
  StreamUploadEnd end = StreamUploadEnd::Failed;
  Error error;  // for Failed and Refused
};

// Registers the upload task, streams `source` into the remote file with UploadStreamTracked
// (replacing an existing file, progress through ProgressThrottle into the registry, a registry
// cancel stopping it) and ends the task. Runs on the calling thread, which reads `source`;
// `manager`, `registry` and `source` must outlive the call.
[[nodiscard]] StreamUploadOutcome runStreamUpload(ssh::SSHManager& manager, TransferRegistry& registry,
                                                  const StreamUpload& upload, files::ByteSource& source);

}  // namespace keldaro::transfer

/*
 * Runs one streamed upload from registration to its final state, on the calling thread.
 * Registering the task yields the stop token given to the stream, so a registry cancel reaches the
 * running upload; written counts come back through the throttle into the registry. Once the stream
 * returns, a cancel is looked for first, then a failure, and what remains is a completion. Two
 * helpers cut a client's file name to one element and build task ids from the time.
 */
#include "transfer/stream_upload.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/posix_path.h"

namespace keldaro::transfer {

std::string uploadFileName(std::string_view clientName) {
  std::string slashed(clientName);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string name = utils::baseName(slashed);
  // ".." would climb out of the target folder once the path is cleaned.
  if (name.empty() || name == "." || name == ".." || name == "/") return "";
  return name;
}

std::string newUploadTaskId(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return fmt::format("up-{}", ns);
}

bool ProgressThrottle::due(std::chrono::steady_clock::time_point now) {
  // A refused call leaves last_ alone, so the wait keeps adding up. With 100 ms from 0, calls at
  // 60, 130, 190 and 240 ms give false, true, false, true.
  if (now - last_ < every_) return false;
  last_ = now;
  return true;
}

StreamUploadOutcome runStreamUpload(ssh::SSHManager& manager, TransferRegistry& registry, const StreamUpload& upload,
                                    files::ByteSource& source) {
  auto cancel = registry.registerUploadTask(upload.taskId, upload.name, upload.fileSize);
  if (!cancel) return {StreamUploadEnd::Refused, std::move(cancel.error())};
  spdlog::info("Starting streaming upload: {} -> {} (size: {}, task: {})", upload.name, upload.remotePath,
               upload.fileSize, upload.taskId);

  // The progress callback runs on the upload's writer thread only, so the throttle needs no lock.
  ProgressThrottle throttle(registry.now());
  auto progress = [&](int64_t written) {
    if (throttle.due(registry.now())) registry.updateProgress(upload.taskId, written);
  };
  auto streamed = files::UploadStreamTracked(manager, upload.sessionId, upload.remotePath, source, upload.fileSize,
                                             /*overwrite=*/true, progress, *cancel);

  // Tested before the stream's result, because a cancelled stream may come back as an error and
  // would then be answered as Failed.
  if (registry.isTransferCancelled(upload.taskId)) {
    spdlog::info("Upload cancelled: {}", upload.name);
    return {StreamUploadEnd::Cancelled, {}};
  }
  if (!streamed) {
    spdlog::error("UploadFile error: {}", streamed.error().message());
    registry.failTransfer(upload.taskId, streamed.error().message());
    return {StreamUploadEnd::Failed, std::move(streamed.error())};
  }
  registry.completeUploadTask(upload.taskId, upload.fileSize);
  spdlog::info("Upload completed: {}", upload.name);
  return {StreamUploadEnd::Completed, {}};
}

}  // namespace keldaro::transfer

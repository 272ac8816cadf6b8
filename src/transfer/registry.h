#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "transfer/transfer_status.h"
#include "utils/result.h"

namespace keldaro::transfer {

// What a cancel runs to stop a task's transfer (close its files, fire its stop source). May be
// empty: the cancel then changes only the task's state.
using CancelFunc = std::function<void()>;
// Where the registry reads the time: the base of speeds, throttles and clean-ups. Called from
// any thread, the clean-up thread included, sometimes under the registry's lock: it must not
// block or call into the registry.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What a task is registered with; the registry adds startTime, status and the "0 B/s" speed.
struct NewTask {
  std::string id;
  std::string name;
  std::string direction;  // "upload", "download", "cross-server", or as a client sent it
  int64_t totalSize = 0;
  CancelFunc cancel;  // may be empty; setCancelFunc can add one later
  // A transfer that cannot be stopped (an agent's upload): a cancel only marks the task
  // "cancelled", and the transfer's progress and end are still recorded over the mark.
  bool runsThroughCancel = false;
  // False: the speed stays "" for the task's whole life.
  bool reportsSpeed = true;
};

// What cancel() found.
enum class CancelOutcome {
  NotFound,      // no such task
  Cancelled,     // it was processing and is now cancelled; its cancel action has run
  AlreadyEnded,  // it had ended before; nothing changed
};

// The in-memory list of the server's transfer tasks with their progress. The server owns one and
// hands it to the routes and the transfer workers; nothing of it is saved.
//
// A task is registered "processing" and ends once, in "completed", "failed" or "cancelled". A
// finished task is frozen: later updates, completions, failures and cancels leave it as it is,
// so a worker finishing after a cancel never overwrites "cancelled" (but for a task registered
// to run through a cancel, whose end is recorded over the mark). 300 s after it ended (by
// the clock) a finished task is removed; updates for a missing task do nothing.
//
// Thread safety: every method may be called from any thread. None waits on anything but the
// registry's own lock, and no caller code (cancel actions) runs under it, so a cancel action may
// call back into the registry.
//
// Example (a worker):
//   auto added = registry.registerTask({.id = taskId, .name = "a.bin", .direction = "upload",
//                                       .totalSize = size, .cancel = [&] { source.close(); }});
//   if (!added) return fail(added.error());  // that id is busy with another transfer
//   ... registry.updateProgress(taskId, done); ...
//   if (!ok) registry.failTransfer(taskId, "传输失败: " + why);
//   else registry.completeUploadTask(taskId, size);
class TransferRegistry {
 public:
  struct Options {
    Clock clock;  // empty: std::chrono::steady_clock::now
    std::chrono::steady_clock::duration cleanupDelay = std::chrono::seconds(300);
  };

  // Starts the clean-up thread, which the destructor stops and joins. When no thread can be
  // started the registry logs it and works on, but finished tasks are then never removed.
  TransferRegistry();
  explicit TransferRegistry(Options options);
  ~TransferRegistry();
  TransferRegistry(const TransferRegistry&) = delete;
  TransferRegistry& operator=(const TransferRegistry&) = delete;

  // Adds a "processing" task. Fails with ErrorKind::TargetExists, changing nothing, while a task
  // of that id is still processing (client-chosen ids can collide); a finished one of that id is
  // replaced, and its pending clean-up no longer applies.
  [[nodiscard]] Result<void> registerTask(NewTask task);
  // An upload task whose cancel action fires the returned token's stop request (once; polling it
  // never blocks). Fails as registerTask does.
  [[nodiscard]] Result<std::stop_token> registerUploadTask(const std::string& id, const std::string& name,
                                                           int64_t totalSize);
  // Installs the cancel action of a task registered without one. When the task has been
  // cancelled meanwhile, `cancel` runs at once on this thread (outside the lock) and false comes
  // back: the caller should end its transfer. True iff stored. A missing task: false, not run.
  bool setCancelFunc(const std::string& id, CancelFunc cancel);

  // Progress of a processing task; the speed is the average since registration.
  // Sets transferred, progress = transferred / totalSize × 100 when totalSize > 0 (else leaves
  // it), speed as speedText ("12.5 KB/s").
  void updateProgress(const std::string& id, int64_t transferred);
  // Sets transferred, progress = `percent` as given, speed as fileSizeSpeedText ("1.5 KB/s").
  void updateTransferProgress(const std::string& id, int64_t transferred, double percent);
  void setTotalSize(const std::string& id, int64_t totalSize);

  // The ends of a processing task; each returns true iff this call ended it.
  // "completed" with transferred = `size`, progress 100 and an empty speed.
  bool completeUploadTask(const std::string& id, int64_t size);
  // "completed" with progress 100, keeping the last reported transferred count and speed: the
  // end of a copy whose figures are its own reports.
  bool completeKeepingProgress(const std::string& id);
  // "failed" with error = `message`.
  bool failTransfer(const std::string& id, const std::string& message);
  // "cancelled" with error "用户取消", then runs the task's cancel action once, on this thread
  // after the lock is released (so it may call into the registry); the caller waits for it.
  CancelOutcome cancel(const std::string& id);

  // True iff the task exists and is "cancelled".
  bool isTransferCancelled(const std::string& id) const;
  // A copy of one task, or nullopt.
  std::optional<TransferStatus> get(const std::string& id) const;
  // Copies of every task, taken at one moment, ordered by id.
  std::vector<TransferStatus> list() const;

  // The registry's clock, for callers that throttle their reports by it (TrackingReader).
  std::chrono::steady_clock::time_point now() const { return clock_(); }

 private:
  struct Entry {
    TransferStatus status;
    CancelFunc cancel;
    uint64_t generation = 0;  // tells a replaced task's clean-up from its successor's
    bool runsThroughCancel = false;
    bool reportsSpeed = true;
    // True while the transfer behind the task goes on: processing, or cancelled but running
    // through the cancel.
    bool running() const {
      return status.status == TransferState::Processing || (status.status == TransferState::Cancelled && runsThroughCancel);
    }
  };
  struct Cleanup {
    std::string id;
    uint64_t generation = 0;
  };

  // Ends task `id` as `state` if its transfer is still running (Entry::running), `change` setting its final fields under
  // the lock; its cancel action goes, destroyed once the lock is released. False when the task is
  // unknown or had ended already.
  template <class Change>
  bool endTask(const std::string& id, TransferState state, Change&& change);
  // REQUIRES: mu_ held exclusively, `entry` just ended.
  void scheduleCleanupLocked(const Entry& entry);
  void runCleanups(std::stop_token stop);

  const Clock clock_;
  const std::chrono::steady_clock::duration cleanupDelay_;

  // Guards entries_, cleanups_ and nextGeneration_. Shared for reads, exclusive for changes.
  // A leaf lock: held only to copy or change these; no I/O, no cancel action, no other lock.
  mutable std::shared_mutex mu_;
  std::condition_variable_any cleanupWake_;  // on mu_: an earlier clean-up came due
  std::map<std::string, Entry> entries_;
  std::multimap<std::chrono::steady_clock::time_point, Cleanup> cleanups_;  // by due time
  uint64_t nextGeneration_ = 1;

  std::stop_source stopCleanups_;  // asked by the destructor only
  // Last, so it is stopped and joined before the members it uses go.
  std::jthread cleanupThread_;
};

}  // namespace keldaro::transfer

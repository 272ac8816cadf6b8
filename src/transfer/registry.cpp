#include "transfer/registry.h"

#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "transfer/size_text.h"
#include "utils/thread.h"

namespace keldaro::transfer {
namespace {

constexpr char kCancelledText[] = "用户取消";

// How long the clean-up thread trusts its own arithmetic: an injected clock may jump, and the
// thread looks at it again at least this often while a clean-up is pending.
constexpr auto kCleanupRecheck = std::chrono::seconds(1);

// Seconds since `start` as a double; speeds are averages over the whole task.
double elapsedSeconds(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

}  // namespace

TransferRegistry::TransferRegistry() : TransferRegistry(Options{}) {}

TransferRegistry::TransferRegistry(Options options)
    : clock_(options.clock ? std::move(options.clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      cleanupDelay_(options.cleanupDelay) {
  auto thread = utils::startJoiningThread("transfer-cleanup",
                                          [this, stop = stopCleanups_.get_token()] { runCleanups(stop); });
  if (!thread) {
    spdlog::error("[Transfer] {}: finished tasks stay listed", thread.error().message());
    return;
  }
  cleanupThread_ = std::move(*thread);
}

TransferRegistry::~TransferRegistry() {
  // Asked under the lock, so the thread is either about to look at the token or asleep on
  // cleanupWake_, which the stop request and the notify both wake.
  {
    std::unique_lock lock(mu_);
    stopCleanups_.request_stop();
  }
  cleanupWake_.notify_all();
  if (cleanupThread_.joinable()) cleanupThread_.join();
}

Result<void> TransferRegistry::registerTask(NewTask task) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(task.id);
  if (it != entries_.end() && it->second.status.status == TransferState::Processing) {
    return fail("传输任务已存在: " + task.id, ErrorKind::TargetExists);
  }
  Entry entry{
      .status = {.id = task.id,
                 .name = std::move(task.name),
                 .direction = std::move(task.direction),
                 .totalSize = task.totalSize,
                 .speed = task.reportsSpeed ? "0 B/s" : "",
                 .startTime = clock_()},
      .cancel = std::move(task.cancel),
      .generation = nextGeneration_++,
      .runsThroughCancel = task.runsThroughCancel,
      .reportsSpeed = task.reportsSpeed,
  };
  // A replaced entry's cancel action is dropped outside the lock: destroying what it captured
  // is caller code too.
  CancelFunc replaced;
  if (it != entries_.end()) {
    replaced = std::move(it->second.cancel);
    it->second = std::move(entry);
  } else {
    entries_.emplace(task.id, std::move(entry));
  }
  lock.unlock();
  return {};
}

Result<std::stop_token> TransferRegistry::registerUploadTask(const std::string& id, const std::string& name,
                                                             int64_t totalSize) {
  std::stop_source signal;
  auto token = signal.get_token();
  auto added = registerTask({.id = id,
                             .name = name,
                             .direction = "upload",
                             .totalSize = totalSize,
                             .cancel = [signal]() mutable { signal.request_stop(); }});
  if (!added) return fail(std::move(added.error()));
  return token;
}

bool TransferRegistry::setCancelFunc(const std::string& id, CancelFunc cancel) {
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    if (it->second.status.status != TransferState::Cancelled) {
      if (it->second.status.status != TransferState::Processing) return false;
      std::swap(it->second.cancel, cancel);
      lock.unlock();
      return true;  // `cancel` now holds the one replaced, dropped here outside the lock
    }
  }
  if (cancel) utils::runGuarded("transfer-cancel", cancel);
  return false;
}

void TransferRegistry::updateProgress(const std::string& id, int64_t transferred) {
  auto now = clock_();
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.running()) return;
  TransferStatus& s = it->second.status;
  s.transferred = transferred;
  if (s.totalSize > 0) s.progress = static_cast<double>(transferred) / static_cast<double>(s.totalSize) * 100;
  if (!it->second.reportsSpeed) return;
  double seconds = elapsedSeconds(s.startTime, now);
  if (seconds > 0) s.speed = speedText(static_cast<double>(transferred) / seconds);
}

void TransferRegistry::updateTransferProgress(const std::string& id, int64_t transferred, double percent) {
  auto now = clock_();
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.running()) return;
  TransferStatus& s = it->second.status;
  s.transferred = transferred;
  s.progress = percent;
  if (!it->second.reportsSpeed) return;
  double seconds = elapsedSeconds(s.startTime, now);
  if (seconds > 0) s.speed = fileSizeSpeedText(static_cast<double>(transferred) / seconds);
}

void TransferRegistry::setTotalSize(const std::string& id, int64_t totalSize) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.status.status != TransferState::Processing) return;
  it->second.status.totalSize = totalSize;
}

template <class Change>
bool TransferRegistry::endTask(const std::string& id, TransferState state, Change&& change) {
  CancelFunc dropped;  // freed once the lock is released, since freeing its captures may call out
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.running()) return false;
  if (state == TransferState::Completed) it->second.status.error.clear();  // a cancel's mark
  it->second.status.status = state;
  change(it->second.status);
  dropped = std::move(it->second.cancel);  // an ended task is never cancelled again
  scheduleCleanupLocked(it->second);
  lock.unlock();
  return true;
}

bool TransferRegistry::completeUploadTask(const std::string& id, int64_t size) {
  return endTask(id, TransferState::Completed, [size](TransferStatus& s) {
    s.transferred = size;
    s.progress = 100;
    s.speed.clear();
  });
}

bool TransferRegistry::completeKeepingProgress(const std::string& id) {
  return endTask(id, TransferState::Completed, [](TransferStatus& s) { s.progress = 100; });
}

bool TransferRegistry::failTransfer(const std::string& id, const std::string& message) {
  return endTask(id, TransferState::Failed, [&message](TransferStatus& s) { s.error = message; });
}

CancelOutcome TransferRegistry::cancel(const std::string& id) {
  CancelFunc action;
  {
    std::unique_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return CancelOutcome::NotFound;
    if (it->second.status.status != TransferState::Processing) return CancelOutcome::AlreadyEnded;
    it->second.status.status = TransferState::Cancelled;
    it->second.status.error = kCancelledText;
    // Taken out of the entry, so a second cancel (or a race of two) finds nothing to run.
    action = std::move(it->second.cancel);
    // A transfer running through the cancel is cleaned up once it ends.
    if (!it->second.runsThroughCancel) scheduleCleanupLocked(it->second);
  }
  if (action) utils::runGuarded("transfer-cancel", action);
  return CancelOutcome::Cancelled;
}

bool TransferRegistry::isTransferCancelled(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.status.status == TransferState::Cancelled;
}

std::optional<TransferStatus> TransferRegistry::get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.status;
}

std::vector<TransferStatus> TransferRegistry::list() const {
  std::shared_lock lock(mu_);
  std::vector<TransferStatus> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry.status);
  return out;
}

void TransferRegistry::scheduleCleanupLocked(const Entry& entry) {
  auto due = clock_() + cleanupDelay_;
  bool earliest = cleanups_.empty() || due < cleanups_.begin()->first;
  cleanups_.emplace(due, Cleanup{entry.status.id, entry.generation});
  if (earliest) cleanupWake_.notify_one();
}

void TransferRegistry::runCleanups(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (cleanups_.empty()) {
      // Idle until a task ends; the stop request of the destructor wakes this too.
      cleanupWake_.wait(lock, stop, [this] { return !cleanups_.empty(); });
      continue;
    }
    auto now = clock_();
    auto due = cleanups_.begin()->first;
    if (due > now) {
      auto nap = std::min<std::chrono::steady_clock::duration>(due - now, kCleanupRecheck);
      cleanupWake_.wait_for(lock, stop, nap, [&] { return !cleanups_.empty() && cleanups_.begin()->first < due; });
      continue;
    }
    for (auto it = cleanups_.begin(); it != cleanups_.end() && it->first <= now;) {
      auto entry = entries_.find(it->second.id);
      // Only the ended entry this clean-up was made for: a successor under the same id has its own.
      if (entry != entries_.end() && entry->second.generation == it->second.generation &&
          entry->second.status.status != TransferState::Processing) {
        entries_.erase(entry);
      }
      it = cleanups_.erase(it);
    }
  }
}

}  // namespace keldaro::transfer

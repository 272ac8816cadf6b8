/*
 * Runs each upload on its own thread and keeps track of who joins it. start() enters a serial in
 * running_, launches the thread and then stores its handle there; the thread calls run() and then
 * finished(), which queues the serial in ended_. The next start() joins the queued threads, and
 * shutdown() stops and joins those still held. Joins happen outside mu_, because finished() needs
 * that lock before its thread can end.
 */
#include "transfer/direct_uploads.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "files/upload.h"
#include "utils/thread.h"

namespace keldaro::transfer {
namespace {

constexpr auto kReportEvery = std::chrono::milliseconds(100);

}  // namespace

DirectUploads::DirectUploads(ssh::SSHManager& manager, TransferRegistry& registry, DirectUploadTickets& tickets)
    : manager_(manager), registry_(registry), tickets_(tickets) {}

DirectUploads::~DirectUploads() { shutdown(); }

Result<void> DirectUploads::start(DirectUpload upload) {
  // Copies of a stop_source share one state, so the copy in running_ and the token given to the
  // thread act on the same stop.
  std::stop_source stop;
  uint64_t serial = 0;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("direct uploads are shut down", ErrorKind::Closed);
    serial = nextSerial_++;
    // Entered before the thread exists, so that a quick upload's finished() refers to a known
    // serial. The empty thread marks a handle not yet stored.
    running_.emplace(serial, Running{.stop = stop, .thread = {}});
    ended = takeEndedLocked();
  }
  for (auto& t : ended) t.join();

  auto thread = utils::startThread("direct-upload", [this, serial, upload = std::move(upload),
                                                      token = stop.get_token()]() mutable {
    run(std::move(upload), token);
    finished(serial);
  });
  if (!thread) {
    std::lock_guard lock(mu_);
    // No thread will ever report this serial, so its entry has to go here.
    running_.erase(serial);
    return fail(std::move(thread.error()));
  }
  {
    std::lock_guard lock(mu_);
    // takeEndedLocked leaves entries without a handle alone, so a missing entry can only mean that
    // shutdown() cleared the map.
    if (auto it = running_.find(serial); it != running_.end()) {
      it->second.thread = std::move(*thread);
      return {};
    }
  }
  // shutdown() came in between and could not see this thread: end it here.
  stop.request_stop();
  thread->join();
  return {};
}

void DirectUploads::shutdown() {
  std::vector<Running> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [serial, running] : running_) {
      // An entry without a handle belongs to a start() still under way, which finds it gone and
      // joins the thread itself.
      if (running.thread.joinable()) all.push_back(std::move(running));
    }
    running_.clear();
    ended_.clear();
  }
  // Every stop is requested before the first join, so the uploads wind down side by side rather
  // than one after another.
  for (auto& running : all) running.stop.request_stop();
  for (auto& running : all) running.thread.join();
}

size_t DirectUploads::threads() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void DirectUploads::finished(uint64_t serial) {
  std::lock_guard lock(mu_);
  // After shutdown() there is no later start() to collect the serial, so it is not queued.
  if (!closed_) ended_.push_back(serial);
}

std::vector<std::thread> DirectUploads::takeEndedLocked() {
  std::vector<std::thread> out;
  std::vector<uint64_t> later;
  for (uint64_t serial : ended_) {
    auto it = running_.find(serial);
    if (it == running_.end()) continue;
    // Its thread is handed over by start() just after the thread begins: join it next time.
    if (!it->second.thread.joinable()) {
      later.push_back(serial);
      continue;
    }
    out.push_back(std::move(it->second.thread));
    running_.erase(it);
  }
  ended_ = std::move(later);
  return out;
}

void DirectUploads::run(DirectUpload upload, std::stop_token stop) {
  try {
    // Either a cancel through the registry or shutdown() stops the stream.
    std::stop_source both;
    // A stop_callback whose token is already stopped runs at once, so a cancel that came before
    // the thread began still counts.
    std::stop_callback onCancel(upload.cancel, [&both] { both.request_stop(); });
    std::stop_callback onShutdown(stop, [&both] { both.request_stop(); });

    std::optional<std::chrono::steady_clock::time_point> lastReport;
    // Runs on the stream's writer thread only, so lastReport needs no lock.
    auto progress = [&](int64_t written) {
      auto now = registry_.now();
      // With reports at 0 ms, a call at 60 ms is skipped and one at 120 ms passes; the next must
      // wait until 220 ms.
      if (lastReport && now - *lastReport < kReportEvery) return;
      registry_.updateProgress(upload.taskId, written);
      lastReport = now;
    };
    auto streamed = files::UploadStreamTracked(manager_, upload.sessionId, upload.remotePath, *upload.file,
                                               upload.size, /*overwrite=*/true, progress, both.get_token());
    upload.file.reset();
    // Asked before the stream's result, so a cancelled task is neither failed nor completed here.
    if (registry_.isTransferCancelled(upload.taskId)) {
      spdlog::info("Direct upload cancelled: {}", upload.name);
    } else if (!streamed) {
      spdlog::info("DirectUploadFile error: {}", streamed.error().message());
      registry_.failTransfer(upload.taskId, streamed.error().message());
    } else {
      // Only success uses up the ticket; after a failure or cancel it remains until it expires.
      tickets_.remove(upload.ticketId);
      registry_.completeUploadTask(upload.taskId, upload.size);
      spdlog::info("Direct upload completed: {}", upload.name);
    }
  } catch (const std::exception& e) {
    // An exception leaving a thread's function would end the whole process; caught here, it fails
    // one task and finished() still runs.
    spdlog::error("DirectUploadFile panic: {}", e.what());
    registry_.failTransfer(upload.taskId, "内部错误");
  } catch (...) {
    spdlog::error("DirectUploadFile panic: unknown exception");
    registry_.failTransfer(upload.taskId, "内部错误");
  }
}

}  // namespace keldaro::transfer

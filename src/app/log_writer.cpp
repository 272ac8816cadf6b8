#include "app/log_writer.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include <spdlog/spdlog.h>

#include "utils/thread.h"

namespace keldaro::app {
namespace {

constexpr std::size_t kMaxIov = IOV_MAX < 1024 ? IOV_MAX : 1024;

// Writes the `total` bytes that `iov` describes to `fd` in as few writev calls as it takes;
// returns the bytes written before an error, or `total` when all went out.
std::size_t writeAll(int fd, std::vector<iovec>& iov, std::size_t total) {
  std::size_t written = 0;
  std::size_t first = 0;
  while (written < total) {
    int count = static_cast<int>(std::min(iov.size() - first, kMaxIov));
    ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return written;
    }
    if (n == 0) return written;
    written += static_cast<std::size_t>(n);
    // Step over what went out; a short write leaves the rest of one line for the next call.
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return written;
}

}  // namespace

LogWriter::Target::Target(int fd, bool ownsFd, std::string name, bool wholeRecords)
    : fd_(fd), ownsFd_(ownsFd), name_(std::move(name)), wholeRecords_(wholeRecords) {}

LogWriter::Target::~Target() {
  if (ownsFd_ && fd_ >= 0) ::close(fd_);
}

LogWriter::LogWriter(Options options) : options_(options) {
  auto started = utils::startThread("log-writer", [this] { run(); });
  if (!started) {
    spdlog::error("[Log] {}; lines are written by the threads that log them", started.error().message());
    return;
  }
  thread_ = std::move(*started);
}

LogWriter::~LogWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LogWriter::append(const std::shared_ptr<Target>& target, std::string line) {
  if (!thread_.joinable()) {
    std::vector<Entry> one;
    one.push_back({target, std::move(line)});
    std::lock_guard lock(inlineMu_);
    writeBatch(one);
    return;
  }
  std::size_t size = line.size();
  std::unique_lock lock(mu_);
  auto fits = [&] { return queuedBytes_ == 0 || queuedBytes_ + size <= options_.maxQueuedBytes; };
  // The writer's own warnings skip the bound: it would wait for itself.
  if (!fits() && std::this_thread::get_id() != writerId_) {
    bool room = !stalled_ && room_.wait_for(lock, options_.fullWait, [&] { return fits() || stop_; });
    if (!room) {
      stalled_ = true;
      lock.unlock();
      target->dropped_.fetch_add(1);
      return;
    }
  }
  bool wasEmpty = queue_.empty();
  queue_.push_back({target, std::move(line)});
  queuedBytes_ += size;
  ++appended_;
  lock.unlock();
  // The writer sleeps only on an empty queue, so only the first line after it needs to wake it.
  if (wasEmpty) wake_.notify_one();
}

bool LogWriter::flush(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return true;  // every line was written by its caller
  std::unique_lock lock(mu_);
  if (std::this_thread::get_id() == writerId_) return done_ == appended_;
  uint64_t wanted = appended_;
  return room_.wait_until(lock, deadline, [&] { return done_ >= wanted; });
}

void LogWriter::run() {
  std::vector<Entry> batch;
  std::unique_lock lock(mu_);
  writerId_ = std::this_thread::get_id();
  while (true) {
    wake_.wait(lock, [&] { return !queue_.empty() || stop_; });
    if (queue_.empty()) break;  // stopping, and everything is out
    batch.swap(queue_);
    queuedBytes_ = 0;
    lock.unlock();
    // Room again: appenders waiting on a full queue may go on while this batch is written.
    room_.notify_all();
    writeBatch(batch);
    report(batch);
    std::size_t count = batch.size();
    batch.clear();  // keeps its capacity for the next swap
    lock.lock();
    done_ += count;
    stalled_ = false;
    room_.notify_all();
  }
}

void LogWriter::writeBatch(std::vector<Entry>& batch) {
  std::vector<iovec> iov;
  for (std::size_t begin = 0; begin < batch.size();) {
    Target& target = *batch[begin].target;
    std::size_t end = begin;
    std::size_t total = 0;
    iov.clear();
    while (end < batch.size() && batch[end].target.get() == &target) {
      iov.push_back({batch[end].line.data(), batch[end].line.size()});
      total += batch[end].line.size();
      ++end;
    }
    std::size_t written = writeAll(target.fd_, iov, total);
    if (written < total) {
      // Count the lines not wholly written, and take back the cut one where that is safe.
      std::size_t whole = 0;
      std::size_t lost = 0;
      for (std::size_t i = begin; i < end; ++i) {
        if (whole + batch[i].line.size() <= written) {
          whole += batch[i].line.size();
        } else {
          ++lost;
        }
      }
      if (target.wholeRecords_ && whole < written) {
        struct stat st {};
        if (::fstat(target.fd_, &st) == 0 && st.st_size >= static_cast<off_t>(written - whole)) {
          (void)::ftruncate(target.fd_, st.st_size - static_cast<off_t>(written - whole));
        }
      }
      target.failed_.fetch_add(lost);
    }
    begin = end;
  }
}

void LogWriter::report(std::vector<Entry>& batch) {
  // Only targets of this batch are looked at: a target with drops but no line written since is
  // reported with the next line that reaches it. At most one report a second per target: when
  // the process log itself fails, each report is one more lost line to report.
  auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Target& target = *batch[i].target;
    if (i > 0 && batch[i - 1].target.get() == &target) continue;
    if (target.reportedAt_ != std::chrono::steady_clock::time_point{} && now - target.reportedAt_ < std::chrono::seconds(1)) {
      continue;
    }
    if (target.dropped_.load() == target.droppedReported_ && target.failed_.load() == target.failedReported_) continue;
    target.reportedAt_ = now;
    uint64_t dropped = target.dropped_.load();
    if (dropped != target.droppedReported_) {
      spdlog::warn("[Log] queue full: {} lines for {} dropped", dropped - target.droppedReported_, target.name_);
      target.droppedReported_ = dropped;
    }
    uint64_t failed = target.failed_.load();
    if (failed != target.failedReported_) {
      spdlog::warn("[Log] write to {} failed: {} lines lost", target.name_, failed - target.failedReported_);
      target.failedReported_ = failed;
    }
  }
}

LogWriter& logWriter() {
  static LogWriter writer;
  return writer;
}

}  // namespace keldaro::app

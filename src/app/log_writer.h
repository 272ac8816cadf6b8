#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keldaro::app {

// One background thread that writes the process's log lines, so that a request hands its line
// over (a short lock, a move) and never waits for the disk or for another request's write.
//
// Lines of one target are written in the order they were appended, each whole, in batches of
// one writev(2) per run of the same target; lines of different targets never mix within a
// write. The thread wakes as soon as a line arrives and writes everything that queued meanwhile,
// so a line reaches its file within milliseconds on a healthy disk, well inside a second.
//
// The queue is bounded by bytes. When it is full (the disk is stuck or slower than the requests),
// append() waits up to Options::fullWait for room, which rides out a short stall without losing
// an audit record; then it drops the line and counts it, and the writer reports the count in the
// process log ("[Log] ... dropped"). While the writer has made no progress since a drop, later
// appends drop at once, so a dead disk costs each request nothing rather than fullWait.
//
// Thread safety: every method may be called from any thread at once.
class LogWriter {
 public:
  // A file the lines go to. Queued lines share it, so its descriptor stays open until the last
  // of them is written, even after its owner let go.
  class Target {
   public:
    // `name` is how the drop and failure warnings call it. With `ownsFd`, the descriptor is
    // closed when the last holder lets go. With `wholeRecords`, a write cut short by an error is
    // taken back (the file truncated to the last whole line): use it only for a file nothing
    // else appends to.
    Target(int fd, bool ownsFd, std::string name, bool wholeRecords);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    // Lines dropped because the queue was full, and lines lost to failed writes, so far.
    [[nodiscard]] uint64_t dropped() const { return dropped_.load(); }
    [[nodiscard]] uint64_t failed() const { return failed_.load(); }

   private:
    friend class LogWriter;
    int fd_;
    bool ownsFd_;
    std::string name_;
    bool wholeRecords_;
    std::atomic<uint64_t> dropped_ = 0;
    std::atomic<uint64_t> failed_ = 0;
    // Counts already reported in the process log; touched by the writer thread only.
    uint64_t droppedReported_ = 0;
    uint64_t failedReported_ = 0;
    std::chrono::steady_clock::time_point reportedAt_{};
  };

  struct Options {
    std::size_t maxQueuedBytes = std::size_t(8) << 20;
    std::chrono::milliseconds fullWait{100};
  };

  // Starts the thread. When no thread can be made, append() writes on the caller's thread, so no
  // line is lost for want of one.
  explicit LogWriter(Options options);
  LogWriter() : LogWriter(Options{}) {}
  // Writes what is queued (on a stuck disk, waits for it), stops the thread and joins it.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `line`, which ends with its line feed, for `target`. No I/O; waits only when the queue
  // is full (see above). A line longer than the whole bound is still taken when the queue is
  // empty, so no line is too long to log.
  void append(const std::shared_ptr<Target>& target, std::string line);

  // Waits until every line appended before the call has been written (or has failed), or until
  // `deadline`. True iff they all were.
  [[nodiscard]] bool flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct Entry {
    std::shared_ptr<Target> target;
    std::string line;
  };

  void run();
  void writeBatch(std::vector<Entry>& batch);
  void report(std::vector<Entry>& batch);

  const Options options_;

  // Guards everything below up to thread_. Held to move a line in or to take the queue whole:
  // no I/O and no formatting under it. A leaf lock.
  std::mutex mu_;
  std::condition_variable wake_;    // the writer: lines queued or stop
  std::condition_variable room_;    // appenders: room in the queue; flushers: a batch written
  std::vector<Entry> queue_;
  std::size_t queuedBytes_ = 0;
  uint64_t appended_ = 0;  // lines taken into the queue, ever
  uint64_t done_ = 0;      // of them, lines written or failed
  bool stalled_ = false;   // a full wait timed out and no batch has finished since
  bool stop_ = false;

  // Serialises the writes made on callers' threads when there is no writer thread.
  std::mutex inlineMu_;
  std::thread::id writerId_;
  std::thread thread_;  // last: started when everything it uses exists
};

// The process's one writer, shared by the process log and every audit log. Made on first use and
// stopped and joined when the process's static objects are destroyed; the exits that skip them
// call flushLog() first.
LogWriter& logWriter();

}  // namespace keldaro::app

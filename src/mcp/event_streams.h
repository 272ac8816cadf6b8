#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "utils/result.h"

namespace keldaro::mcp {

// The open server-to-client event streams: few per session and in all, since each holds a
// connection and a request thread, and all ended when the server shuts down or the session is
// deleted. The transport keeps a stream open while ended() is false and the client listens.
//
// Thread safety: every method may be called from any thread.
class EventStreams {
 public:
  struct Limits {
    std::size_t perSession = 1;
    std::size_t total = 16;
  };

  // One open stream; giving it up (destroying it) frees its place.
  class Stream {
   public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    bool ended() const { return ended_->load(); }

   private:
    friend class EventStreams;
    Stream(EventStreams& owner, std::string session, std::shared_ptr<std::atomic<bool>> ended)
        : owner_(owner), session_(std::move(session)), ended_(std::move(ended)) {}
    EventStreams& owner_;
    const std::string session_;
    const std::shared_ptr<std::atomic<bool>> ended_;
  };

  EventStreams() : EventStreams(Limits{}) {}
  explicit EventStreams(Limits limits) : limits_(limits) {}
  // REQUIRES: every Stream given out has been destroyed.
  ~EventStreams() = default;
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // A place for a new stream of `session`. Fails with ErrorKind::TargetExists when the session has
  // its streams already, ErrorKind::Unsupported when all places are taken, ErrorKind::Closed after
  // closeAll().
  [[nodiscard]] Result<std::unique_ptr<Stream>> open(const std::string& session);
  // Ends the streams of `session` (the session was deleted).
  void endSession(const std::string& session);
  // Ends every stream and refuses new ones.
  void closeAll();
  std::size_t openCount() const;

 private:
  void release(const std::string& session, const std::shared_ptr<std::atomic<bool>>& ended);

  const Limits limits_;
  mutable std::mutex mu_;  // guards open_ and closed_; a leaf lock
  std::multimap<std::string, std::shared_ptr<std::atomic<bool>>> open_;
  bool closed_ = false;
};

}  // namespace keldaro::mcp

/*
 * Hands out a limited number of event stream places and tells their holders when to stop. Each
 * Stream shares an atomic flag with its entry in open_. Ending a stream only raises that flag; the
 * entry goes when the holder destroys the Stream, which calls release().
 */
#include "mcp/event_streams.h"

namespace keldaro::mcp {

EventStreams::Stream::~Stream() { owner_.release(session_, ended_); }

Result<std::unique_ptr<EventStreams::Stream>> EventStreams::open(const std::string& session) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("server shutting down", ErrorKind::Closed);
  // An ended stream counts until it is destroyed, so open() can still fail just after
  // endSession().
  if (open_.count(session) >= limits_.perSession) {
    return fail("Conflict: Only one SSE stream is allowed per session", ErrorKind::TargetExists);
  }
  if (open_.size() >= limits_.total) return fail("Too many event streams", ErrorKind::Unsupported);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  open_.emplace(session, ended);
  return std::unique_ptr<Stream>(new Stream(*this, session, std::move(ended)));
}

void EventStreams::endSession(const std::string& session) {
  std::lock_guard lock(mu_);
  auto [first, last] = open_.equal_range(session);
  for (auto it = first; it != last; ++it) it->second->store(true);
}

void EventStreams::closeAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [session, ended] : open_) ended->store(true);
}

std::size_t EventStreams::openCount() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

void EventStreams::release(const std::string& session, const std::shared_ptr<std::atomic<bool>>& ended) {
  std::lock_guard lock(mu_);
  auto [first, last] = open_.equal_range(session);
  for (auto it = first; it != last; ++it) {
    // One session may have several entries under its key; the flag's address tells them apart.
    if (it->second == ended) {
      open_.erase(it);
      return;
    }
  }
}

}  // namespace keldaro::mcp

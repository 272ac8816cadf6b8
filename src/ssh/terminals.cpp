/*
 * Keeps the open terminals by id and, for each, its recorded output, its way into the stdin
 * channel and the switch that lets the AI type. Human and AI input end up in the same channel, but
 * only the AI's depends on the switch. Each terminal guards its state with its own mutex, and the
 * registry's lock covers the map. Where both are held the registry's comes first, so terminal code
 * must not call into the registry while holding its own. Closing is final: nothing here reopens a
 * terminal.
 */
#include "ssh/terminals.h"

#include <fmt/format.h>

#include "utils/random_id.h"

namespace keldaro::ssh {

void TerminalPTY::appendOutput(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Output that arrives after close() is dropped.
  if (!closed_) output_.Write(bytes);
}

Result<void> TerminalPTY::writeHuman(std::string_view bytes) {
  if (auto r = queueHuman(bytes); !r) return r;
  // Waits with mu_ released, so output, reads and close() go on while the channel is full.
  return stdin_->waitForRoom();
}

Result<void> TerminalPTY::queueHuman(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (closed_) return fail("terminal closed", ErrorKind::Closed);
  return stdin_->enqueue(bytes);
}

Result<void> TerminalPTY::writeAgent(std::string_view bytes) {
  {
    // Check and enqueue share one lock: once setAiWriteAllowed(false) or close() has returned, no
    // further AI bytes get queued. The wait comes after the block for the same reason as in
    // writeHuman().
    std::lock_guard lock(mu_);
    if (closed_ || !allowed_) {
      return fail(fmt::format("AI write not authorized for terminal: {}", id), ErrorKind::InvalidArgument);
    }
    if (auto r = stdin_->enqueue(bytes); !r) return r;
  }
  return stdin_->waitForRoom();
}

void TerminalPTY::close() {
  std::lock_guard lock(mu_);
  allowed_ = false;
  closed_ = true;
}

TerminalInfo TerminalPTY::info() const {
  std::lock_guard lock(mu_);
  return TerminalInfo{id, sessionID, output_.total(), allowed_ && !closed_};
}

Result<TerminalOutput> TerminalPTY::read(int64_t offset) const {
  std::lock_guard lock(mu_);
  if (closed_) return fail(fmt::format("terminal closed: {}", id), ErrorKind::Closed);
  // A negative offset reads from the start, like 0.
  auto slice = output_.readFrom(offset < 0 ? 0 : offset);
  return TerminalOutput{std::move(slice.bytes), slice.next, allowed_};
}

Result<bool> TerminalPTY::aiWriteAllowed() const {
  std::lock_guard lock(mu_);
  if (closed_) return fail(fmt::format("terminal closed: {}", id), ErrorKind::Closed);
  return allowed_;
}

Result<void> TerminalPTY::setAiWriteAllowed(bool allow) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(fmt::format("terminal closed: {}", id), ErrorKind::Closed);
  allowed_ = allow;
  return {};
}

std::shared_ptr<TerminalPTY> TerminalRegistry::add(const std::string& sessionId,
                                                   std::shared_ptr<Channel> stdinChannel) {
  // Built before locking, so lookups do not wait for it.
  auto terminal = std::make_shared<TerminalPTY>(utils::randomHex(16), sessionId, std::move(stdinChannel));
  std::unique_lock lock(mu_);
  terminals_.emplace(terminal->id, terminal);
  return terminal;
}

void TerminalRegistry::remove(const std::shared_ptr<TerminalPTY>& terminal) {
  std::unique_lock lock(mu_);
  // Closed under the registry's lock, so a lookup never finds a terminal that is half gone.
  terminal->close();
  auto it = terminals_.find(terminal->id);
  // Comparing the pointer spares another terminal under the same id, and a second remove() finds
  // nothing to erase.
  if (it != terminals_.end() && it->second == terminal) terminals_.erase(it);
}

void TerminalRegistry::removeSession(const std::string& sessionId) {
  std::unique_lock lock(mu_);
  for (auto it = terminals_.begin(); it != terminals_.end();) {
    // An empty sessionId matches every terminal, which closes them all.
    if (!sessionId.empty() && it->second->sessionID != sessionId) {
      ++it;
      continue;
    }
    it->second->close();
    it = terminals_.erase(it);
  }
}

Result<std::shared_ptr<TerminalPTY>> TerminalRegistry::find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return fail(fmt::format("terminal not found: {}", id), ErrorKind::NotFound);
  // The shared pointer keeps the terminal alive after the lock is gone. It may be removed
  // meanwhile; its own closed_ check then refuses the call.
  return it->second;
}

std::vector<TerminalInfo> TerminalRegistry::list() const {
  std::shared_lock lock(mu_);
  std::vector<TerminalInfo> out;
  out.reserve(terminals_.size());
  // Each info() takes that terminal's lock in turn, so the entries are not one snapshot of a
  // single moment.
  for (const auto& [id, t] : terminals_) out.push_back(t->info());
  return out;
}

Result<TerminalOutput> TerminalRegistry::read(const std::string& id, int64_t offset) const {
  auto t = find(id);
  if (!t) return fail(std::move(t.error()));
  return (*t)->read(offset);
}

Result<bool> TerminalRegistry::permission(const std::string& id) const {
  auto t = find(id);
  if (!t) return fail(std::move(t.error()));
  return (*t)->aiWriteAllowed();
}

Result<void> TerminalRegistry::setPermission(const std::string& id, bool allow) {
  auto t = find(id);
  if (!t) return fail(std::move(t.error()));
  return (*t)->setAiWriteAllowed(allow);
}

Result<void> TerminalRegistry::write(const std::string& id, const std::string& text) {
  auto t = find(id);
  if (!t) return fail(std::move(t.error()));
  // find() has released the registry's lock by now, so a write waiting for room does not hold up
  // add() or remove().
  return (*t)->writeAgent(text);
}

}  // namespace keldaro::ssh

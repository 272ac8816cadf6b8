#include "ssh/terminals.h"

#include <fmt/format.h>

#include "ssh/manager.h"
#include "utils/random_id.h"

namespace keldaro::ssh {

void TerminalPTY::appendOutput(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (!closed_) output_.Write(bytes);
}

Result<void> TerminalPTY::writeHuman(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("terminal closed", ErrorKind::Closed);
    if (auto r = stdin_->enqueue(bytes); !r) return r;
  }
  return stdin_->waitForRoom();
}

Result<std::shared_ptr<TerminalPTY>> SSHManager::registerTerminal(const std::string& sessionId,
                                                                  const std::shared_ptr<SSHClient>& client,
                                                                  const std::shared_ptr<Connection>& connection,
                                                                  std::shared_ptr<Channel> stdinChannel) {
  std::string id = utils::randomHex(16);
  std::shared_lock lock(*mutex_);
  auto it = clients_.find(sessionId);
  // A terminal on a connection that is being replaced or is known dead would outlive its shell
  // in the registry; under the lock, a removal either sees it or comes before it.
  if (it == clients_.end() || it->second != client || client->client_ != connection || client->reconnecting_ ||
      client->transportGoneLocked()) {
    return fail(fmt::format("SSH session no longer active: {}", sessionId), ErrorKind::ConnectionGone);
  }
  auto terminal = std::make_shared<TerminalPTY>(id, sessionId, std::move(stdinChannel));
  std::unique_lock tlock(terminalsMu_);
  terminals_.emplace(terminal->id, terminal);
  return terminal;
}

void SSHManager::unregisterTerminal(const std::shared_ptr<TerminalPTY>& terminal) {
  std::unique_lock tlock(terminalsMu_);
  {
    std::lock_guard lock(terminal->mu_);
    terminal->allowed_ = false;
    terminal->closed_ = true;
  }
  auto it = terminals_.find(terminal->id);
  if (it != terminals_.end() && it->second == terminal) terminals_.erase(it);
}

void SSHManager::unregisterSessionTerminals(const std::string& sessionId) {
  std::unique_lock tlock(terminalsMu_);
  for (auto it = terminals_.begin(); it != terminals_.end();) {
    if (!sessionId.empty() && it->second->sessionID != sessionId) {
      ++it;
      continue;
    }
    {
      std::lock_guard lock(it->second->mu_);
      it->second->allowed_ = false;
      it->second->closed_ = true;
    }
    it = terminals_.erase(it);
  }
}

Result<std::shared_ptr<TerminalPTY>> SSHManager::terminal(const std::string& id) const {
  std::shared_lock tlock(terminalsMu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return fail(fmt::format("terminal not found: {}", id), ErrorKind::NotFound);
  return it->second;
}

std::vector<TerminalInfo> SSHManager::ListTerminals() const {
  std::shared_lock tlock(terminalsMu_);
  std::vector<TerminalInfo> out;
  out.reserve(terminals_.size());
  for (const auto& [id, t] : terminals_) {
    std::lock_guard lock(t->mu_);
    out.push_back(TerminalInfo{t->id, t->sessionID, t->output_.total(), t->allowed_ && !t->closed_});
  }
  return out;
}

Result<TerminalOutput> SSHManager::ReadTerminal(const std::string& id, int64_t offset) const {
  auto t = terminal(id);
  if (!t) return fail(std::move(t.error()));
  std::lock_guard lock((*t)->mu_);
  if ((*t)->closed_) return fail(fmt::format("terminal closed: {}", id), ErrorKind::Closed);
  // A negative offset reads everything held.
  auto slice = (*t)->output_.readFrom(offset < 0 ? 0 : offset);
  return TerminalOutput{std::move(slice.bytes), slice.next, (*t)->allowed_};
}

Result<bool> SSHManager::GetTerminalPermission(const std::string& id) const {
  auto t = terminal(id);
  if (!t) return fail(std::move(t.error()));
  std::lock_guard lock((*t)->mu_);
  if ((*t)->closed_) return fail(fmt::format("terminal closed: {}", id), ErrorKind::Closed);
  return (*t)->allowed_;
}

Result<void> SSHManager::SetTerminalPermission(const std::string& id, bool allow) {
  auto t = terminal(id);
  if (!t) return fail(std::move(t.error()));
  std::lock_guard lock((*t)->mu_);
  if ((*t)->closed_) return fail(fmt::format("terminal closed: {}", id), ErrorKind::Closed);
  (*t)->allowed_ = allow;
  return {};
}

Result<void> SSHManager::WriteTerminal(const std::string& id, const std::string& text) {
  auto t = terminal(id);
  if (!t) return fail(std::move(t.error()));
  TerminalPTY& term = **t;
  {
    std::lock_guard lock(term.mu_);
    if (term.closed_ || !term.allowed_) {
      return fail(fmt::format("AI write not authorized for terminal: {}", id), ErrorKind::InvalidArgument);
    }
    if (auto r = term.stdin_->enqueue(text); !r) return r;
  }
  return term.stdin_->waitForRoom();
}

}  // namespace keldaro::ssh

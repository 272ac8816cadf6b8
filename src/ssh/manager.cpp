/*
 * Gives callers one object for remote sessions, commands and terminals, and hands nearly every
 * call to a member that does the work: sessions_ for connecting and reconnecting, commands_ for
 * running commands, terminals_ for terminal lookup and I/O. New terminals are registered through
 * sessions_, which is given terminals_ at construction, while lookups and removals go straight to
 * terminals_. Only construction and shutdown have logic of their own, because idle command windows
 * must stop before the sessions they run beside.
 */
#include "ssh/manager.h"

#include <spdlog/spdlog.h>

namespace keldaro::ssh {

SSHManager::SSHManager(std::shared_ptr<const config::Config> config, ManagerOptions options)
    : sessions_(std::move(config), std::move(options), terminals_) {
  // Built in the body rather than the initialiser list, so the other members already exist when
  // *this is handed over.
  cmdWindows_ = std::make_unique<CmdWindowManager>(*this);
  // A reaper that fails to start is only logged: construction still succeeds, and windows then
  // stay open until CloseAll.
  if (auto r = cmdWindows_->startReaper(); !r) {
    spdlog::error("[SSH] idle command windows will not be closed: {}", r.error().message());
  }
}

SSHManager::~SSHManager() {
  (void)CloseAll();  // close failures change nothing here: every session is gone all the same
  sessions_.joinTasks();
  // Reset by hand because the window manager was given *this: it goes while sessions_, commands_
  // and terminals_ still exist, whatever order the members are declared in.
  cmdWindows_.reset();
}

std::shared_ptr<SSHManager> NewManager(std::shared_ptr<const config::Config> config, ManagerOptions options) {
  // The destructor runs on whichever thread drops the last pointer, so that thread waits in
  // joinTasks.
  return std::make_shared<SSHManager>(std::move(config), std::move(options));
}

Result<std::shared_ptr<SSHClient>> SSHManager::Connect(const std::string& host, int port, const std::string& username,
                                                       const std::string& password, const std::string& keyFile,
                                                       const std::string& keyContent, const std::string& passphrase,
                                                       const std::string& alias) {
  // The list is positional and six strings in a row share a type, so reordering ConnectRequest's
  // fields would still compile but mix up the values.
  return Connect(ConnectRequest{host, port, username, password, keyFile, keyContent, passphrase, alias});
}

Result<std::shared_ptr<SSHClient>> SSHManager::Connect(const ConnectRequest& request) {
  return sessions_.Connect(request);
}

std::shared_ptr<SSHClient> SSHManager::GetClient(const std::string& id) const { return sessions_.GetClient(id); }

std::vector<std::shared_ptr<SSHClient>> SSHManager::GetAllSessions() const { return sessions_.GetAllSessions(); }

Result<void> SSHManager::Disconnect(const std::string& id) { return sessions_.Disconnect(id); }

// Returns the outcome of closing the sessions only; closing the windows adds nothing to it.
Result<void> SSHManager::CloseAll() {
  // Windows first, before any lock of the sessions: those locks are never held with a window's.
  if (cmdWindows_) cmdWindows_->CloseAllWindows();
  return sessions_.CloseAll();
}

Result<std::string> SSHManager::ExecuteCommand(const std::string& id, const std::string& command) {
  return commands_.ExecuteCommand(id, command);
}

// The limit takes any whole chrono unit, so std::chrono::seconds(30) arrives as 30,000,000,000 ns,
// while a bare 30 does not compile.
Result<std::string> SSHManager::ExecuteCommandWithTimeout(const std::string& id, const std::string& command,
                                                          std::chrono::nanoseconds limit, std::string* partialOutput) {
  return commands_.ExecuteCommandWithTimeout(id, command, limit, partialOutput);
}

McpCommandResult SSHManager::ExecuteCommandMCP(const std::string& id, const std::string& command) {
  return commands_.ExecuteCommandMCP(id, command);
}

std::vector<SessionRecord> SSHManager::ListSessions() const { return sessions_.ListSessions(); }

Result<CommandResult> SSHManager::ExecuteWithInput(const std::string& id, const std::string& command,
                                                   std::string_view input, std::chrono::nanoseconds limit) {
  return commands_.ExecuteWithInput(id, command, input, limit);
}

Result<void> SSHManager::TryReconnect(const std::string& id) { return sessions_.TryReconnect(id); }

Result<void> SSHManager::TryReconnect(const std::string& id, uint64_t deadGen) {
  // The value of a successful reconnectFrom is dropped; only its error reaches the caller.
  if (auto r = sessions_.reconnectFrom(id, deadGen); !r) return fail(std::move(r.error()));
  return {};
}

Result<void> SSHManager::CheckHealth(const std::string& id) { return sessions_.CheckHealth(id); }

Result<std::shared_ptr<TerminalPTY>> SSHManager::registerTerminal(const std::string& sessionId,
                                                                  const std::shared_ptr<SSHClient>& client,
                                                                  const std::shared_ptr<Connection>& connection,
                                                                  std::shared_ptr<Channel> stdinChannel) {
  return sessions_.registerTerminal(sessionId, client, connection, std::move(stdinChannel));
}

void SSHManager::unregisterTerminal(const std::shared_ptr<TerminalPTY>& terminal) { terminals_.remove(terminal); }

void SSHManager::unregisterSessionTerminals(const std::string& sessionId) { terminals_.removeSession(sessionId); }

Result<std::shared_ptr<TerminalPTY>> SSHManager::terminal(const std::string& id) const { return terminals_.find(id); }

std::vector<TerminalInfo> SSHManager::ListTerminals() const { return terminals_.list(); }

Result<TerminalOutput> SSHManager::ReadTerminal(const std::string& id, int64_t offset) const {
  return terminals_.read(id, offset);
}

Result<bool> SSHManager::GetTerminalPermission(const std::string& id) const { return terminals_.permission(id); }

Result<void> SSHManager::SetTerminalPermission(const std::string& id, bool allow) {
  return terminals_.setPermission(id, allow);
}

// The text is passed on as given: "ls" arrives as two characters, with no newline added here.
Result<void> SSHManager::WriteTerminal(const std::string& id, const std::string& text) {
  return terminals_.write(id, text);
}

}  // namespace keldaro::ssh

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "ssh/cmd_window.h"
#include "ssh/command_runner.h"
#include "ssh/connection.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"
#include "ssh/terminals.h"
#include "utils/result.h"

namespace keldaro::ssh {

// ssh/ is the connection engine and what lives on one session: Connection and Channel (one I/O
// thread per connection generation, other threads post to it), the SFTP client, and over them the
// sessions, the command runner, the terminals and the command windows gathered here. It knows
// nothing of HTTP: the WebSocket bridges live above it in bridge/, remote file work in files/.
//
// SSHManager is the one owner of every SSH connection of the process and carries the names the
// rest of the program uses, over parts that each guard their own data (the lock order of ssh/ is
// the table in ssh/session_registry.h): the sessions (SessionRegistry: connect, removal,
// reconnect, watcher and keep-alive), the command runner (CommandRunner) and the human terminals
// (TerminalRegistry), plus the AI command windows. Every operation may be called from any thread.
class SSHManager {
 public:
  SSHManager(std::shared_ptr<const config::Config> config, ManagerOptions options);
  ~SSHManager();
  SSHManager(const SSHManager&) = delete;
  SSHManager& operator=(const SSHManager&) = delete;

  [[nodiscard]] Result<std::shared_ptr<SSHClient>> Connect(const std::string& host, int port,
                                                           const std::string& username, const std::string& password,
                                                           const std::string& keyFile, const std::string& keyContent,
                                                           const std::string& passphrase, const std::string& alias);
  [[nodiscard]] Result<std::shared_ptr<SSHClient>> Connect(const ConnectRequest& request);
  // Null when unknown. No liveness test: dead and reconnecting sessions are returned too.
  std::shared_ptr<SSHClient> GetClient(const std::string& id) const;
  // Sessions with a connection that are alive or reconnecting.
  std::vector<std::shared_ptr<SSHClient>> GetAllSessions() const;
  [[nodiscard]] Result<void> Disconnect(const std::string& id);
  // Removes every session; never waits on a host.
  [[nodiscard]] Result<void> CloseAll();

  // The command API (CommandRunner).
  [[nodiscard]] Result<std::string> ExecuteCommand(const std::string& id, const std::string& command);
  // On a time-out the error comes back and `partialOutput` (when given) receives what was read.
  [[nodiscard]] Result<std::string> ExecuteCommandWithTimeout(const std::string& id, const std::string& command,
                                                              std::chrono::nanoseconds limit,
                                                              std::string* partialOutput = nullptr);
  McpCommandResult ExecuteCommandMCP(const std::string& id, const std::string& command);
  std::vector<SessionRecord> ListSessions() const;
  // Runs `command` with `input` as its standard input (for secrets and large payloads, which must not
  // travel on a command line), reconnecting like ExecuteCommand. A non-zero exit is no error here.
  [[nodiscard]] Result<CommandResult> ExecuteWithInput(
      const std::string& id, const std::string& command, std::string_view input,
      std::chrono::nanoseconds limit = std::chrono::nanoseconds::max());

  // Reconnection and health.
  // Re-dials the session whatever its current connection.
  [[nodiscard]] Result<void> TryReconnect(const std::string& id);
  // Re-dials the session unless a live connection newer than generation `deadGen` (the one the
  // caller saw fail, SSHClient::connGen()) is already in place; while another re-dial runs, fails
  // with the in-progress error.
  [[nodiscard]] Result<void> TryReconnect(const std::string& id, uint64_t deadGen);
  [[nodiscard]] Result<void> CheckHealth(const std::string& id);

  // The AI command windows, which live as long as the manager.
  CmdWindowManager& CmdWindows() { return *cmdWindows_; }

  // The human terminals agents may observe (TerminalRegistry).
  [[nodiscard]] Result<std::shared_ptr<TerminalPTY>> registerTerminal(const std::string& sessionId,
                                                                      const std::shared_ptr<SSHClient>& client,
                                                                      const std::shared_ptr<Connection>& connection,
                                                                      std::shared_ptr<Channel> stdinChannel);
  void unregisterTerminal(const std::shared_ptr<TerminalPTY>& terminal);
  // Every terminal of the session; "" means every session.
  void unregisterSessionTerminals(const std::string& sessionId);
  [[nodiscard]] Result<std::shared_ptr<TerminalPTY>> terminal(const std::string& id) const;
  std::vector<TerminalInfo> ListTerminals() const;
  [[nodiscard]] Result<TerminalOutput> ReadTerminal(const std::string& id, int64_t offset) const;
  [[nodiscard]] Result<bool> GetTerminalPermission(const std::string& id) const;
  [[nodiscard]] Result<void> SetTerminalPermission(const std::string& id, bool allow);
  [[nodiscard]] Result<void> WriteTerminal(const std::string& id, const std::string& text);

  const std::filesystem::path& knownHostsFile() const { return sessions_.knownHostsFile(); }

 private:
  // Declared in dependency order: the sessions end the terminals they remove, the runner works on
  // the sessions, and the windows on all of them, so each is destroyed before what it uses.
  TerminalRegistry terminals_;
  SessionRegistry sessions_;
  CommandRunner commands_{sessions_};
  std::unique_ptr<CmdWindowManager> cmdWindows_;
};

std::shared_ptr<SSHManager> NewManager(std::shared_ptr<const config::Config> config, ManagerOptions options = {});

}  // namespace keldaro::ssh

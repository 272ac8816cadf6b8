#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "ssh/cmd_window.h"
#include "ssh/command_runner.h"
#include "ssh/connection.h"
#include "ssh/file_ops.h"
#include "ssh/session_registry.h"
#include "ssh/sftp_client.h"
#include "ssh/terminals.h"
#include "utils/result.h"

namespace keldaro::ssh {

// The one owner of every SSH connection of the process: the names the rest of the program uses,
// over three parts that each guard their own data (the lock order is in ssh/session_registry.h):
// the sessions (SessionRegistry), the command runner (CommandRunner) and the human terminals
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
  [[nodiscard]] Result<void> TryReconnect(const std::string& id);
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

  // ---- Remote file operations (ssh/file_ops.cpp) ----
  // Each works on one file tree of session `id`, over the session's SFTP client or as one shell
  // command with every path a single-quoted word after "--". Paths pass through resolvePath,
  // except in Remove, Copy and SearchFiles, where "~" is an ordinary character. A session that
  // does not exist gives "会话不存在"; a path (or pattern) holding a NUL byte is refused with
  // ErrorKind::InvalidArgument before anything is sent; other failures carry their cause
  // (Error::cause()) behind a prefix such as "读取目录失败: ". Nothing is locked: two callers
  // writing one path race on the host.

  // The directory's entries in the server's order, without "." and ".."; "" lists the login
  // directory. A link shows its own mode; its size and directory flag are its target's when the
  // target can be stat'ed, and LinkTarget is the canonical target, else the link's text.
  [[nodiscard]] Result<std::vector<FileInfo>> ListFiles(const std::string& id, const std::string& path);
  // The file's bytes as they are; more than kMaxEditableFileSize is refused.
  [[nodiscard]] Result<std::string> ReadFile(const std::string& id, const std::string& path);
  // Replaces the file's content in place (through a link, the file it names), so the inode stays
  // and with it the owner, mode, ACLs, extended attributes, hard links and descriptors held open.
  // A regular file of at most 64 MiB is first copied to a hidden sibling ".<name>.kd-<hex>.bak"
  // (one `cp -p` command, else over SFTP), which goes once the save is done; after a failed write
  // the old content is written back from it, and when even that fails (the connection is gone)
  // the copy stays and the error names it. Where no copy can be made (a folder the account may
  // not write, a bigger file) the file is written without one. Set-ID bits the write clears are
  // set again. A new file gets the server's default mode.
  [[nodiscard]] Result<void> SaveFile(const std::string& id, const std::string& path, std::string_view content);
  [[nodiscard]] Result<void> CreateFile(const std::string& id, const std::string& path);  // touch
  [[nodiscard]] Result<void> CreateDir(const std::string& id, const std::string& path);   // mkdir -p
  [[nodiscard]] Result<void> Remove(const std::string& id, const std::string& path);      // rm -rf
  [[nodiscard]] Result<void> Rename(const std::string& id, const std::string& oldPath, const std::string& newPath);
  [[nodiscard]] Result<void> Copy(const std::string& id, const std::string& source, const std::string& dest);  // cp -r
  // The final target of `path` (links followed): IsSymlink false, LinkTarget empty.
  [[nodiscard]] Result<FileInfo> Stat(const std::string& id, const std::string& path);
  // Sets the permission bits `mode` (07777 at most): over SFTP, or by `chmod -R` when `recursive`.
  [[nodiscard]] Result<void> Chmod(const std::string& id, const std::string& path, uint32_t mode, bool recursive);
  // The file opened for reading (read, fstat, close); the caller closes it.
  [[nodiscard]] Result<std::unique_ptr<SftpFile>> OpenFile(const std::string& id, const std::string& path);
  // Every entry below `root` whose base name matches the shell pattern `pattern` ignoring case,
  // or, with `regex`, whose whole path matches find's default regular expression; in find's
  // order, links not followed. A tree with an unreadable folder fails as a whole.
  [[nodiscard]] Result<std::vector<SearchFileResult>> SearchFiles(const std::string& id, const std::string& root,
                                                                  const std::string& pattern, bool regex);
  // ---- end of remote file operations ----

  const std::filesystem::path& knownHostsFile() const { return sessions_.knownHostsFile(); }

  // The parts, for code that needs only one of them.
  SessionRegistry& sessions() { return sessions_; }
  CommandRunner& commands() { return commands_; }
  TerminalRegistry& terminals() { return terminals_; }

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

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "config/config.h"
#include "ssh/cmd_window.h"
#include "ssh/connection.h"
#include "ssh/file_ops.h"
#include "ssh/sftp_client.h"
#include "ssh/terminals.h"
#include "utils/result.h"

namespace keldaro::http {
class WebSocket;
enum class MessageType;
}  // namespace keldaro::http

namespace keldaro::ssh {

// The connect route's body, and the credentials kept (in memory only) for reconnects.
struct ConnectRequest {
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string KeyFile;
  std::string KeyContent;
  std::string Passphrase;
  std::string Alias;
};

// A one-shot stop signal; firing it again does nothing.
class StopSignal {
 public:
  void fire();
  // True when fired, waiting at most `timeout` for it.
  bool waitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

class SSHManager;

// One connected host. A reconnect re-arms the same object, so its identifier and every reference
// held elsewhere stay valid; after removal it stays unusable for good.
class SSHClient {
 public:
  const std::string ID;
  const std::string Host;
  const int Port;
  const std::string Username;
  const std::string SessionID;

  // The current connection (null after removal), read under the manager's read lock. A reconnect
  // may replace it at any time: a caller holding an old one gets "connection gone" errors.
  std::shared_ptr<Connection> Client() const;
  std::string HomeDir() const;
  std::chrono::system_clock::time_point ConnectedAt() const;
  uint64_t connGen() const;
  bool reconnecting() const;
  // Waits until no reconnect of this session runs, at most `limit`; true iff none runs by then.
  bool waitReconnectEnded(std::chrono::milliseconds limit) const;
  // No connection, known dead, or being removed.
  bool transportGone() const;

  // The connection's SFTP client, made on first use and cached. Callers neither close nor keep it:
  // the manager drops it on reconnect and removal, and replaces it on the next call once its
  // session has ended while the connection lives (the server's SFTP process died).
  Result<std::shared_ptr<SftpClient>> GetSftpClient();

  SSHClient(std::string id, const ConnectRequest& request, std::shared_ptr<std::shared_mutex> managerMutex);

 private:
  friend class SSHManager;
  bool transportGoneLocked() const { return !client_ || connDead_.load() || closing_.load(); }

  std::shared_ptr<std::shared_mutex> mu_;  // the manager's lock
  // Under *mu_ (client_ is also written under sftpMu_, so GetSftpClient may read it there alone).
  std::shared_ptr<Connection> client_;
  std::string homeDir_;
  std::chrono::system_clock::time_point connectedAt_;
  std::shared_ptr<StopSignal> stopKeepalive_;
  std::optional<ConnectRequest> credentials_;
  bool reconnecting_ = false;
  // Told whenever reconnecting_ goes false; waited on with the manager's lock (shared).
  mutable std::condition_variable_any reconnectEnded_;
  uint64_t connGen_ = 0;
  std::atomic<bool> connDead_{false};
  std::atomic<bool> closing_{false};

  std::mutex sftpMu_;
  std::shared_ptr<SftpClient> sftp_;
};

struct ManagerOptions {
  // The record of known host keys; empty: "data/known_hosts" under the working folder.
  std::filesystem::path knownHostsFile;
};

// What ExecuteCommandMCP reports.
struct McpCommandResult {
  std::string out;
  std::string err;
  int exitCode = -1;
  std::optional<Error> error;
};

// What the stdin-fed runner reports: both streams and how the program ended.
struct CommandResult {
  std::string out;
  std::string err;
  ExitInfo exit;
  int exitCode = -1;  // as exitCode() of exit_status.h
};

struct SessionRecord {
  std::string id;
  std::string host;
  int port = 0;
  std::string username;
  int64_t connectedAt = 0;  // Unix seconds
  std::string homeDir;
};

// The one owner of every SSH connection of the process. Every operation may be called from any
// thread. Lock order: the manager's lock, then a client's sftpMu_; no lock is held across network
// work.
class SSHManager {
 public:
  SSHManager(std::shared_ptr<const config::Config> config, ManagerOptions options);
  ~SSHManager();
  SSHManager(const SSHManager&) = delete;
  SSHManager& operator=(const SSHManager&) = delete;

  Result<std::shared_ptr<SSHClient>> Connect(const std::string& host, int port, const std::string& username,
                                             const std::string& password, const std::string& keyFile,
                                             const std::string& keyContent, const std::string& passphrase,
                                             const std::string& alias);
  Result<std::shared_ptr<SSHClient>> Connect(const ConnectRequest& request);
  // Null when unknown. No liveness test: dead and reconnecting sessions are returned too.
  std::shared_ptr<SSHClient> GetClient(const std::string& id) const;
  // Sessions with a connection that are alive or reconnecting.
  std::vector<std::shared_ptr<SSHClient>> GetAllSessions() const;
  Result<void> Disconnect(const std::string& id);
  // Removes every session; never waits on a host.
  Result<void> CloseAll();

  // The command API.
  Result<std::string> ExecuteCommand(const std::string& id, const std::string& command);
  // On a time-out the error comes back and `partialOutput` (when given) receives what was read.
  Result<std::string> ExecuteCommandWithTimeout(const std::string& id, const std::string& command,
                                                std::chrono::nanoseconds limit, std::string* partialOutput = nullptr);
  McpCommandResult ExecuteCommandMCP(const std::string& id, const std::string& command);
  std::vector<SessionRecord> ListSessions() const;
  // Runs `command` with `input` as its standard input (for secrets and large payloads, which must not
  // travel on a command line), reconnecting like ExecuteCommand. A non-zero exit is no error here.
  Result<CommandResult> ExecuteWithInput(const std::string& id, const std::string& command, std::string_view input,
                                         std::chrono::nanoseconds limit = std::chrono::nanoseconds::max());

  // Reconnection and health.
  Result<void> TryReconnect(const std::string& id);
  Result<void> CheckHealth(const std::string& id);

  // The AI command windows, which live as long as the manager.
  CmdWindowManager& CmdWindows() { return *cmdWindows_; }

  // The human terminals agents may observe (lock order: the manager's lock, terminalsMu_, then one
  // terminal's).
  Result<std::shared_ptr<TerminalPTY>> registerTerminal(const std::string& sessionId,
                                                        const std::shared_ptr<SSHClient>& client,
                                                        const std::shared_ptr<Connection>& connection,
                                                        std::shared_ptr<Channel> stdinChannel);
  void unregisterTerminal(const std::shared_ptr<TerminalPTY>& terminal);
  // Every terminal of the session; "" means every session.
  void unregisterSessionTerminals(const std::string& sessionId);
  Result<std::shared_ptr<TerminalPTY>> terminal(const std::string& id) const;
  std::vector<TerminalInfo> ListTerminals() const;
  Result<TerminalOutput> ReadTerminal(const std::string& id, int64_t offset) const;
  Result<bool> GetTerminalPermission(const std::string& id) const;
  Result<void> SetTerminalPermission(const std::string& id, bool allow);
  Result<void> WriteTerminal(const std::string& id, const std::string& text);

  // WebSocket bridges: each blocks until the remote side and both pumps have ended.
  // An empty `command` opens a login shell registered as a terminal.
  Result<void> HandleWebSocket(const std::string& sessionId, const std::shared_ptr<http::WebSocket>& ws,
                               const std::string& command);
  Result<void> HandleDockerExec(const std::string& sessionId, const std::string& container,
                                const std::shared_ptr<http::WebSocket>& ws);
  Result<void> StreamCommand(const std::string& sessionId, const std::string& command,
                             const std::shared_ptr<http::WebSocket>& ws);
  Result<void> StreamCommandBinary(const std::string& sessionId, const std::string& command,
                                   const std::shared_ptr<http::WebSocket>& ws);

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

  const std::filesystem::path& knownHostsFile() const { return knownHosts_; }

 private:
  // What a removal leaves to close once the manager's lock is released.
  struct Removed {
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<SftpClient> sftp;
    std::shared_ptr<Connection> connection;
    std::string id;
    // Closes everything; `errors` (when given) gathers the failures.
    void finish(std::vector<std::string>* errors = nullptr);
  };
  Result<std::shared_ptr<Channel>> newSessionOrReconnect(const std::string& id, const std::shared_ptr<SSHClient>& client,
                                                         Clock::time_point deadline = Clock::time_point::max());
  Removed removeClientLocked(const std::shared_ptr<SSHClient>& client);
  Result<void> abandonReconnect(const std::shared_ptr<SSHClient>& client, Error error);
  DialOptions dialOptions(const ConnectRequest& request) const;
  [[nodiscard]] Result<void> startWatcher(std::shared_ptr<SSHClient> client, std::shared_ptr<Connection> connection,
                                          uint64_t gen);
  void startKeepalive(std::shared_ptr<SSHClient> client);
  void watchClient(std::shared_ptr<SSHClient> client, std::shared_ptr<Connection> connection, uint64_t gen);
  void keepalive(std::shared_ptr<SSHClient> client);
  Result<void> streamCommandWithType(const std::string& sessionId, const std::string& command,
                                     const std::shared_ptr<http::WebSocket>& ws, http::MessageType type);

  std::shared_ptr<const config::Config> config_;
  std::filesystem::path knownHosts_;
  std::shared_ptr<std::shared_mutex> mutex_;
  std::map<std::string, std::shared_ptr<SSHClient>> clients_;  // under *mutex_
  uint64_t nextSession_ = 0;                                  // under *mutex_

  mutable std::shared_mutex terminalsMu_;
  std::map<std::string, std::shared_ptr<TerminalPTY>> terminals_;  // under terminalsMu_

  std::unique_ptr<CmdWindowManager> cmdWindows_;
  TaskGroup tasks_;  // watcher and keep-alive threads
};

// The private-key text of a request: the key text when given, else the key file's bytes
// ("读取密钥文件失败: %w" when it cannot be read), else none.
Result<std::optional<std::string>> keyMaterial(const ConnectRequest& request);

std::shared_ptr<SSHManager> NewManager(std::shared_ptr<const config::Config> config, ManagerOptions options = {});

}  // namespace keldaro::ssh

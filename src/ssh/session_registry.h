#pragma once

// Lock order of ssh/, the one place it is written. A thread holding the lock of a row takes only
// the locks its "then" column names (and, under those, what their rows allow). Every lock of ssh/
// is here; the ones from .cpp files say where they live.
//
// | lock                               | guards                                       | then                          |
// |------------------------------------|----------------------------------------------|-------------------------------|
// | CmdWindowManager::mu_              | windows_, nextID_                            | CmdWindow::mu                 |
// | CmdWindow::mu (cmd_window.cpp)     | one window's output, state, takeover         | Channel::enqueue              |
// | CmdWindowManager::stopMu_          | stopping_ (released around every reap)       | -                             |
// | SessionRegistry::mu_               | clients_, nextSession_                       | SSHClient::mu_,               |
// |                                    |                                              | TerminalRegistry::mu_         |
// | SSHClient::mu_                     | a session's connection, home, generation,    | SSHClient::sftpMu_            |
// |                                    | credentials, reconnect state                 |                               |
// | SSHClient::sftpMu_                 | the session's SFTP client                    | SftpV3Client::mu_ (ended())   |
// | TerminalRegistry::mu_              | terminals_                                   | TerminalPTY::mu_              |
// | TerminalPTY::mu_                   | one terminal's output and permission         | Channel::enqueue              |
// | SftpV3Client::sendMu_ (sftp_v3)    | the pieces of one packet kept together       | Channel::enqueue              |
// | SftpV3Client::mu_ (sftp_v3)        | pending_, nextId_, end_                      | - (leaf)                      |
// | FileState::mu (sftp_v3)            | one open file's requests                     | - (leaf)                      |
// | ChannelState::mu (connection.cpp)  | one channel's queues and flags               | - (leaf)                      |
// | Connection::mu_                    | posted_, ended_, closeRequested_, endReason_ | - (leaf)                      |
// | knownHostsMutex() (connection.cpp) | appends to the known-hosts file              | - (leaf)                      |
// | StopSignal::mu_, TaskGroup::mu_    | their flag, their thread list                | - (leaf)                      |
//
// "Channel::enqueue" is ChannelState::mu and then, released, Connection::mu_ (the post that wakes
// the I/O thread); it never waits, and the holder calls Channel::waitForRoom() once it has
// released its own lock. The command windows and the sessions never nest: SSHManager::CloseAll
// closes the windows before it takes any lock of the sessions.
//
// No lock is held across network work, a future's get(), a join, a callback into other code or a
// wait for room in a channel. The one wait allowed under a lock is a condition variable on that
// lock's own mutex, which releases it.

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
#include <vector>

#include "config/config.h"
#include "ssh/connection.h"
#include "ssh/sftp_client.h"
#include "ssh/task_group.h"
#include "ssh/terminals.h"
#include "utils/result.h"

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
  std::mutex mu_;  // guards fired_; a leaf
  std::condition_variable cv_;
  bool fired_ = false;
};

struct SessionRecord {
  std::string id;
  std::string host;
  int port = 0;
  std::string username;
  int64_t connectedAt = 0;  // Unix seconds
  std::string homeDir;
};

class SessionRegistry;

// One connected host. A reconnect re-arms the same object, so its identifier and every reference
// held elsewhere stay valid; after removal it stays unusable for good. Every method may be called
// from any thread.
class SSHClient {
 public:
  const std::string ID;
  const std::string Host;
  const int Port;
  const std::string Username;
  const std::string SessionID;

  // The current connection (null after removal). A reconnect may replace it at any time: a caller
  // holding an old one gets "connection gone" errors.
  std::shared_ptr<Connection> Client() const;
  // The current connection, or null when it is known gone (none, dead, or being removed). `gen`
  // (when given) receives the generation this answer is about, read with it: a caller that finds
  // it unusable names that generation when it asks for a reconnect.
  std::shared_ptr<Connection> liveConnection(uint64_t* gen = nullptr) const;
  std::string HomeDir() const;
  std::chrono::system_clock::time_point ConnectedAt() const;
  uint64_t connGen() const;
  bool reconnecting() const;
  // Waits until no reconnect of this session runs, at most `limit`; true iff none runs by then.
  bool waitReconnectEnded(std::chrono::milliseconds limit) const;
  // No connection, known dead, or being removed.
  bool transportGone() const;

  // The connection's SFTP client, made on first use and cached. Callers neither close nor keep it:
  // the registry drops it on reconnect and removal, and it is replaced on the next call once its
  // session has ended while the connection lives (the server's SFTP process died).
  [[nodiscard]] Result<std::shared_ptr<SftpClient>> GetSftpClient();

  SSHClient(std::string id, const ConnectRequest& request);

 private:
  // The registry drives the client's state through these; each takes the client's own lock, and
  // the registry calls them with its lock held when membership must not change meanwhile.
  friend class SessionRegistry;
  // What a removal or a reconnect takes out of the client, closed once no lock is held.
  struct Detached {
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<SftpClient> sftp;
    std::shared_ptr<Connection> connection;
  };
  struct KeepaliveState {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<StopSignal> stop;
    uint64_t gen = 0;
  };
  // Whether the watcher of generation `gen` still speaks for the client, and what it found.
  struct Ended {
    bool closing = false;
    bool reconnecting = false;
  };

  void arm(std::shared_ptr<Connection> connection, std::string home, const ConnectRequest& credentials);
  Detached detachForRemoval();
  bool listed() const;  // has a connection that is alive or being reconnected
  SessionRecord record() const;
  std::optional<Ended> markEnded(uint64_t gen, const std::shared_ptr<Connection>& connection);
  KeepaliveState keepaliveState() const;
  bool serves(const std::shared_ptr<Connection>& connection, uint64_t gen) const;
  // A reconnect request's answer: dial with `credentials`, or use `current`, a live connection
  // newer than the one the caller saw fail.
  struct ReconnectStart {
    std::optional<ConnectRequest> credentials;
    std::shared_ptr<Connection> current;
  };
  // Starts a reconnect, or says why none may start now. A request naming the generation its
  // caller saw fail (`deadGen`) starts none once a newer, live one is installed; one naming none
  // (a reconnect asked for by hand) replaces whatever is current.
  [[nodiscard]] Result<ReconnectStart> beginReconnect(std::optional<uint64_t> deadGen);
  // Ends a reconnect that found no connection; true iff the session should then go (it is not
  // being closed and has no live connection).
  bool endReconnect();
  // Installs a reconnect's connection unless the client is being closed (then the reconnect ends
  // and nothing is installed); the new generation and what the old one leaves to close.
  std::optional<std::pair<uint64_t, Detached>> install(std::shared_ptr<Connection> connection, std::string home);
  // The connection a health probe should use, or why there is none.
  [[nodiscard]] Result<std::shared_ptr<Connection>> probeConnection() const;
  void markDeadIfCurrent(const std::shared_ptr<Connection>& connection);
  bool activeOn(const std::shared_ptr<Connection>& connection) const;
  bool transportGoneLocked() const { return !client_ || connDead_.load() || closing_.load(); }

  // Guards the members below down to sftpMu_; held for no I/O. Order: the table above.
  mutable std::shared_mutex mu_;
  std::shared_ptr<Connection> client_;  // also written under sftpMu_, so GetSftpClient reads it there alone
  std::string homeDir_;
  std::chrono::system_clock::time_point connectedAt_;
  std::shared_ptr<StopSignal> stopKeepalive_;
  std::optional<ConnectRequest> credentials_;
  bool reconnecting_ = false;
  // Told whenever reconnecting_ goes false; waited on with mu_ (shared).
  mutable std::condition_variable_any reconnectEnded_;
  uint64_t connGen_ = 0;
  std::atomic<bool> connDead_{false};
  std::atomic<bool> closing_{false};

  // Guards sftp_. Order: the table above.
  std::mutex sftpMu_;
  std::shared_ptr<SftpClient> sftp_;
};

struct ManagerOptions {
  // The record of known host keys; empty: "data/known_hosts" under the working folder.
  std::filesystem::path knownHostsFile;
};

// The sessions of the process: connecting, removal, reconnection, and the watcher and keep-alive
// threads each connection generation gets. Every method may be called from any thread. Removing a
// session also ends its terminals in `terminals`, which must outlive the registry.
class SessionRegistry {
 public:
  SessionRegistry(std::shared_ptr<const config::Config> config, ManagerOptions options, TerminalRegistry& terminals);
  // Removes every session and joins the watcher and keep-alive threads.
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  [[nodiscard]] Result<std::shared_ptr<SSHClient>> Connect(const ConnectRequest& request);
  // Null when unknown. No liveness test: dead and reconnecting sessions are returned too.
  std::shared_ptr<SSHClient> GetClient(const std::string& id) const;
  // Sessions with a connection that are alive or reconnecting.
  std::vector<std::shared_ptr<SSHClient>> GetAllSessions() const;
  std::vector<SessionRecord> ListSessions() const;
  [[nodiscard]] Result<void> Disconnect(const std::string& id);
  // Removes every session; never waits on a host.
  [[nodiscard]] Result<void> CloseAll();
  // Joins the watcher and keep-alive threads. REQUIRES: every session removed (CloseAll), so that
  // they end by themselves; not called from one of them.
  void joinTasks();

  // Re-dials the session whatever its current connection, as a user asks for it.
  [[nodiscard]] Result<void> TryReconnect(const std::string& id);
  // Re-dials the session unless a live connection newer than generation `deadGen`, the one the
  // caller saw fail, is already installed; the connection to use either way. While another
  // re-dial runs this fails at once with the in-progress error, so each dead generation costs
  // one dial, however many callers saw it die.
  [[nodiscard]] Result<std::shared_ptr<Connection>> reconnectFrom(const std::string& id, uint64_t deadGen);
  [[nodiscard]] Result<void> CheckHealth(const std::string& id);

  // Registers a terminal whose shell runs on `connection`, iff that is still the session's live
  // connection: a removal either ends the terminal or comes after the refusal.
  [[nodiscard]] Result<std::shared_ptr<TerminalPTY>> registerTerminal(const std::string& sessionId,
                                                                      const std::shared_ptr<SSHClient>& client,
                                                                      const std::shared_ptr<Connection>& connection,
                                                                      std::shared_ptr<Channel> stdinChannel);

  const std::filesystem::path& knownHostsFile() const { return knownHosts_; }

 private:
  struct Removed {
    SSHClient::Detached parts;
    std::string id;
    // Closes everything; `errors` (when given) gathers the failures.
    void finish(std::vector<std::string>* errors = nullptr);
  };
  // REQUIRES: mu_ held exclusively.
  Removed removeClientLocked(const std::shared_ptr<SSHClient>& client);
  [[nodiscard]] Result<std::shared_ptr<Connection>> reconnect(const std::string& id, std::optional<uint64_t> deadGen);
  // Ends a reconnect that found no connection (the session goes when nothing of it lives) and
  // hands back `error`.
  std::unexpected<Error> abandonReconnect(const std::shared_ptr<SSHClient>& client, Error error);
  DialOptions dialOptions(const ConnectRequest& request) const;
  [[nodiscard]] Result<void> startWatcher(std::shared_ptr<SSHClient> client, std::shared_ptr<Connection> connection,
                                          uint64_t gen);
  void startKeepalive(std::shared_ptr<SSHClient> client);
  void watchClient(std::shared_ptr<SSHClient> client, std::shared_ptr<Connection> connection, uint64_t gen);
  void keepalive(std::shared_ptr<SSHClient> client);

  const std::shared_ptr<const config::Config> config_;
  std::filesystem::path knownHosts_;
  TerminalRegistry& terminals_;

  // Guards clients_ and nextSession_. Order: the table above.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<SSHClient>> clients_;
  uint64_t nextSession_ = 0;

  TaskGroup tasks_;  // watcher and keep-alive threads; last, so it joins before the rest goes
};

// The private-key text of a request: the key text when given, else the key file's bytes
// ("读取密钥文件失败: %w" when it cannot be read), else none.
[[nodiscard]] Result<std::optional<std::string>> keyMaterial(const ConnectRequest& request);

}  // namespace keldaro::ssh

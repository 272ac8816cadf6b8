#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "ssh/manager.h"
#include "support/sshd.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"

namespace keldaro::test {

// A real sshd, optionally a relay in front of it, and an SSHManager with one session connected
// to it: the set-up most engine, file and bridge tests share.
//
// Example:
//   auto env = ConnectedManager::start({.throughRelay = true, .keepAlive = true, .aliveInterval = 1});
//   ASSERT_TRUE(env);
//   env->relay()->setFrozen(true);
//   auto out = env->manager().ExecuteCommand(env->session(), "true");
//
// Destruction closes every session of the manager first, then the relay, then sshd, so no
// background thread of the manager outlives the peer it talks to.
class ConnectedManager {
 public:
  enum class Auth { Password, KeyFile };
  struct Options {
    SshServer::Options server;
    bool throughRelay = false;  // the session dials the relay, which forwards to sshd
    bool keepAlive = false;
    int aliveInterval = 30;  // seconds
    int timeout = 5;         // ssh.timeout, seconds
    Auth auth = Auth::Password;
    bool connect = true;  // false: no session yet (session() is empty)
    // Where the manager keeps the host keys it trusts; empty: a file in folder(). Two instances
    // given one file share their trust, as a restarted program does.
    std::filesystem::path knownHostsFile;
  };

  // Fails the current test with the reason and returns null when any step fails.
  static std::unique_ptr<ConnectedManager> start(Options options);
  static std::unique_ptr<ConnectedManager> start() { return start(Options{}); }
  ~ConnectedManager();
  ConnectedManager(const ConnectedManager&) = delete;
  ConnectedManager& operator=(const ConnectedManager&) = delete;

  SshServer& server() { return *server_; }
  TcpRelay* relay() { return relay_.get(); }  // null unless throughRelay
  ssh::SSHManager& manager() { return *manager_; }
  const std::shared_ptr<ssh::SSHManager>& sharedManager() const { return manager_; }
  const std::shared_ptr<config::Config>& config() const { return config_; }
  // The first session's identifier and client.
  const std::string& session() const { return session_; }
  std::shared_ptr<ssh::SSHClient> client() const { return manager_->GetClient(session_); }
  // What the first session connected with (through the relay when there is one).
  ssh::ConnectRequest request() const;
  // Connects one more session with request().
  Result<std::shared_ptr<ssh::SSHClient>> connectAnother();
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  ConnectedManager() = default;

  Options options_;
  TempDir dir_;
  std::unique_ptr<SshServer> server_;
  std::unique_ptr<TcpRelay> relay_;
  std::shared_ptr<config::Config> config_;
  std::shared_ptr<ssh::SSHManager> manager_;
  std::string session_;
};

}  // namespace keldaro::test

/*
 * Builds the test environment from the peer inwards: sshd, the optional relay, the configuration,
 * the manager and last the first session. Each step needs what earlier ones made. The first
 * session and later ones both dial what request() returns, so they take the same route. Tear-down
 * runs in the opposite order, sessions before the servers they talk to.
 */
#include "support/connected_manager.h"

#include <gtest/gtest.h>

namespace keldaro::test {

std::unique_ptr<ConnectedManager> ConnectedManager::start(Options options) {
  std::unique_ptr<ConnectedManager> env(new ConnectedManager());
  env->options_ = options;
  env->server_ = SshServer::start(options.server);
  if (!env->server_) return nullptr;  // start() has failed the test with the reason
  if (options.throughRelay) {
    env->relay_ = TcpRelay::start(env->server_->host(), env->server_->port());
    // Returning null destroys env half built, so the destructor has to cope with a manager_ that
    // was not made yet.
    if (!env->relay_) return nullptr;
  }
  env->config_ = std::make_shared<config::Config>();
  env->config_->ssh.keepAlive = options.keepAlive;
  env->config_->ssh.aliveInterval = options.aliveInterval;
  env->config_->ssh.timeout = options.timeout;
  auto knownHosts = options.knownHostsFile.empty() ? env->dir_.path() / "known_hosts" : options.knownHostsFile;
  env->manager_ = ssh::NewManager(env->config_, ssh::ManagerOptions{.knownHostsFile = knownHosts});
  if (!options.connect) return env;
  auto client = env->manager_->Connect(env->request());
  if (!client) {
    ADD_FAILURE() << "connecting to the test sshd failed: " << client.error().message();
    return nullptr;
  }
  env->session_ = (*client)->ID;
  return env;
}

ConnectedManager::~ConnectedManager() {
  if (manager_) (void)manager_->CloseAll();
  manager_.reset();
  relay_.reset();
  server_.reset();
}

ssh::ConnectRequest ConnectedManager::request() const {
  ssh::ConnectRequest r{.Host = server_->host(), .Port = server_->port(), .Username = server_->user()};
  // The relay replaces the address alone; the account and its credentials still come from sshd,
  // which is what answers behind it.
  if (relay_) {
    r.Host = relay_->host();
    r.Port = relay_->port();
  }
  if (options_.auth == Auth::KeyFile) {
    r.KeyFile = server_->privateKeyPath().string();
  } else {
    r.Password = server_->password();
  }
  return r;
}

Result<std::shared_ptr<ssh::SSHClient>> ConnectedManager::connectAnother() { return manager_->Connect(request()); }

}  // namespace keldaro::test

#include <spdlog/spdlog.h>

#include "ssh/errors.h"
#include "ssh/manager.h"
#include "ssh/run_command.h"

namespace keldaro::ssh {

Result<void> SSHManager::startWatcher(std::shared_ptr<SSHClient> client, std::shared_ptr<Connection> connection,
                                      uint64_t gen) {
  return tasks_.spawn("ssh-watcher", [this, client = std::move(client), connection = std::move(connection), gen]() mutable {
    watchClient(std::move(client), std::move(connection), gen);
  });
}

void SSHManager::startKeepalive(std::shared_ptr<SSHClient> client) {
  std::string id = client->ID;
  if (auto r = tasks_.spawn("ssh-keepalive", [this, client = std::move(client)]() mutable { keepalive(std::move(client)); });
      !r) {
    spdlog::error("SSH keepalive not started for session {}: {}", id, r.error().message());
  }
}

void SSHManager::watchClient(std::shared_ptr<SSHClient> client, std::shared_ptr<Connection> connection, uint64_t gen) {
  std::string reason = connection->waitEnded();
  bool closing, reconnecting;
  {
    std::unique_lock lock(*mutex_);
    auto it = clients_.find(client->ID);
    // A removal or a newer connection has taken over.
    if (it == clients_.end() || it->second != client || client->connGen_ != gen || client->client_ != connection) return;
    client->connDead_.store(true);
    closing = client->closing_.load();
    reconnecting = client->reconnecting_;
  }
  spdlog::info("SSH transport closed for session {}: {}", client->ID, reason);
  if (closing || reconnecting) return;
  if (auto r = TryReconnect(client->ID); !r) {
    spdlog::info("SSH auto-reconnect after transport close failed ({}): {}", client->ID, r.error().message());
  }
}

void SSHManager::keepalive(std::shared_ptr<SSHClient> client) {
  int seconds = config_->ssh.aliveInterval > 0 ? config_->ssh.aliveInterval : 30;
  // A request left unanswered this long means a path that no longer carries bytes (a sleeping NAT,
  // a dropped link): TCP alone may not notice for hours.
  const auto answerWithin = std::chrono::seconds(std::max(seconds, config_->ssh.timeout > 0 ? config_->ssh.timeout : 30));
  std::shared_ptr<Connection> connection;
  std::shared_ptr<StopSignal> stop;
  uint64_t gen;
  {
    std::shared_lock lock(*mutex_);
    connection = client->client_;
    stop = client->stopKeepalive_;
    gen = client->connGen_;
  }
  if (!connection || !stop) return;
  while (!stop->waitFor(std::chrono::seconds(seconds))) {
    {
      std::shared_lock lock(*mutex_);
      auto it = clients_.find(client->ID);
      if (it == clients_.end() || it->second != client || client->client_ != connection || client->connGen_ != gen ||
          client->connDead_.load() || client->closing_.load()) {
        return;
      }
    }
    // Any answer, acceptance or refusal, shows the connection alive.
    if (auto r = connection->keepalive(Clock::now() + answerWithin); !r) {
      spdlog::info("SSH keepalive failed for session {}: {}", client->ID, r.error().message());
      if (r.error().is(ErrorKind::Timeout)) {
        // Ending the transport hands the session to its watcher, which reconnects.
        connection->close("keepalive timeout: no answer within " + std::to_string(answerWithin.count()) + "s");
        return;
      }
      if (isUnderlyingConnError(&r.error())) return;
    }
  }
}

Result<void> SSHManager::abandonReconnect(const std::shared_ptr<SSHClient>& client, Error error) {
  std::optional<Removed> removed;
  {
    std::unique_lock lock(*mutex_);
    auto it = clients_.find(client->ID);
    if (it != clients_.end() && it->second == client) {
      client->reconnecting_ = false;
      client->reconnectEnded_.notify_all();
      // A session whose connection still counts as alive stays.
      if (!client->closing_.load() && (client->connDead_.load() || !client->client_)) {
        removed = removeClientLocked(client);
      }
    }
  }
  if (removed) removed->finish();
  return fail(std::move(error));
}

Result<void> SSHManager::TryReconnect(const std::string& id) {
  std::shared_ptr<SSHClient> client;
  ConnectRequest request;
  {
    std::unique_lock lock(*mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return fail("会话不存在", ErrorKind::NotFound);
    client = it->second;
    if (client->reconnecting_) return fail(errReconnectInProgress());
    if (client->closing_.load()) return fail("会话不存在", ErrorKind::NotFound);
    if (!client->credentials_) return fail("无法自动重连：缺少凭据信息");
    client->reconnecting_ = true;
    request = *client->credentials_;
  }
  spdlog::info("尝试自动重连到 {}@{}:{} (SessionID: {})", request.Username, request.Host, request.Port, id);

  DialOptions options = dialOptions(request);
  auto material = keyMaterial(request);  // the key file is read again from disk
  if (!material) return abandonReconnect(client, std::move(material.error()));
  std::optional<std::string>& keyText = *material;
  if (keyText) {
    auto key = PrivateKey::parse(*keyText, request.Passphrase);
    if (!key) return abandonReconnect(client, Error::around("解析密钥失败: " + key.error().message(), std::move(key.error())));
    options.key = *key;
  }
  auto connection = Connection::dial(options);
  if (!connection) {
    return abandonReconnect(client, Error::around("重连失败: " + connection.error().message(), std::move(connection.error())));
  }
  std::string home = probeHomeDir(**connection);

  std::shared_ptr<SftpClient> oldSftp;
  std::shared_ptr<Connection> oldConnection;
  std::shared_ptr<StopSignal> oldStop;
  uint64_t gen;
  {
    std::unique_lock lock(*mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second != client || client->closing_.load()) {
      client->reconnecting_ = false;
      client->reconnectEnded_.notify_all();
      lock.unlock();
      (*connection)->close();
      return fail("会话已关闭，放弃重连", ErrorKind::Closed);
    }
    {
      std::lock_guard sftpLock(client->sftpMu_);
      oldSftp = std::move(client->sftp_);
      client->sftp_.reset();
      oldConnection = client->client_;
      client->client_ = *connection;
    }
    gen = ++client->connGen_;
    client->homeDir_ = home;
    client->connectedAt_ = std::chrono::system_clock::now();
    client->connDead_.store(false);
    client->reconnecting_ = false;
    client->reconnectEnded_.notify_all();
    oldStop = std::move(client->stopKeepalive_);
    client->stopKeepalive_ = std::make_shared<StopSignal>();
  }
  if (oldSftp) (void)oldSftp->close();
  if (oldConnection && oldConnection != *connection) oldConnection->close();
  if (oldStop) oldStop->fire();
  if (auto r = startWatcher(client, *connection, gen); !r) {
    spdlog::error("SSH transport watcher not started for session {}: {}", id, r.error().message());
  }
  if (config_->ssh.keepAlive) startKeepalive(client);
  spdlog::info("自动重连成功: {}@{}:{} (SessionID: {})", request.Username, request.Host, request.Port, id);
  return {};
}

Result<void> SSHManager::CheckHealth(const std::string& id) {
  std::shared_ptr<SSHClient> client;
  std::shared_ptr<Connection> connection;
  {
    std::shared_lock lock(*mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return fail("会话不存在", ErrorKind::NotFound);
    client = it->second;
    if (client->reconnecting_) return fail(errReconnectInProgress());
    if (client->transportGoneLocked()) return fail("SSH 连接已断开", ErrorKind::ConnectionGone);
    connection = client->client_;
  }
  // Bounded by the operation timeout: a path that stopped carrying bytes answers like a dead one.
  auto channel = connection->openSession();
  if (channel) {
    (*channel)->close();
    return {};
  }
  if (isUnderlyingConnError(&channel.error()) || channel.error().is(ErrorKind::Timeout)) {
    {
      std::unique_lock lock(*mutex_);
      auto it = clients_.find(id);
      if (it != clients_.end() && it->second == client && client->client_ == connection) client->connDead_.store(true);
    }
    return fail(Error::around("SSH 连接已断开: " + channel.error().message(), std::move(channel.error()))
                    .withKind(ErrorKind::ConnectionGone));
  }
  return fail(channelOnlyError(std::move(channel.error())));
}

}  // namespace keldaro::ssh

#include <spdlog/spdlog.h>

#include "ssh/errors.h"
#include "ssh/session_registry.h"
#include "ssh/run_command.h"

namespace keldaro::ssh {

Result<void> SessionRegistry::startWatcher(std::shared_ptr<SSHClient> client, std::shared_ptr<Connection> connection,
                                           uint64_t gen) {
  return tasks_.spawn("ssh-watcher", [this, client = std::move(client), connection = std::move(connection), gen]() mutable {
    watchClient(std::move(client), std::move(connection), gen);
  });
}

void SessionRegistry::startKeepalive(std::shared_ptr<SSHClient> client) {
  std::string id = client->ID;
  if (auto r = tasks_.spawn("ssh-keepalive", [this, client = std::move(client)]() mutable { keepalive(std::move(client)); });
      !r) {
    spdlog::error("SSH keepalive not started for session {}: {}", id, r.error().message());
  }
}

void SessionRegistry::watchClient(std::shared_ptr<SSHClient> client, std::shared_ptr<Connection> connection,
                                  uint64_t gen) {
  std::string reason = connection->waitEnded();
  std::optional<SSHClient::Ended> ended;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(client->ID);
    // A removal or a newer connection has taken over.
    if (it == clients_.end() || it->second != client) return;
    ended = client->markEnded(gen, connection);
    if (!ended) return;
  }
  spdlog::info("SSH transport closed for session {}: {}", client->ID, reason);
  if (ended->closing || ended->reconnecting) return;
  if (auto r = reconnectFrom(client->ID, gen); !r) {
    spdlog::info("SSH auto-reconnect after transport close failed ({}): {}", client->ID, r.error().message());
  }
}

void SessionRegistry::keepalive(std::shared_ptr<SSHClient> client) {
  int seconds = config_->ssh.aliveInterval > 0 ? config_->ssh.aliveInterval : 30;
  // A request left unanswered this long means a path that no longer carries bytes (a sleeping NAT,
  // a dropped link): TCP alone may not notice for hours.
  const auto answerWithin = std::chrono::seconds(std::max(seconds, config_->ssh.timeout > 0 ? config_->ssh.timeout : 30));
  auto [connection, stop, gen] = client->keepaliveState();
  if (!connection || !stop) return;
  while (!stop->waitFor(std::chrono::seconds(seconds))) {
    {
      std::shared_lock lock(mu_);
      auto it = clients_.find(client->ID);
      if (it == clients_.end() || it->second != client || !client->serves(connection, gen)) return;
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

std::unexpected<Error> SessionRegistry::abandonReconnect(const std::shared_ptr<SSHClient>& client, Error error) {
  std::optional<Removed> removed;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(client->ID);
    if (it != clients_.end() && it->second == client && client->endReconnect()) removed = removeClientLocked(client);
  }
  if (removed) removed->finish();
  return fail(std::move(error));
}

Result<void> SessionRegistry::TryReconnect(const std::string& id) {
  if (auto r = reconnect(id, std::nullopt); !r) return fail(std::move(r.error()));
  return {};
}

Result<std::shared_ptr<Connection>> SessionRegistry::reconnectFrom(const std::string& id, uint64_t deadGen) {
  return reconnect(id, deadGen);
}

Result<std::shared_ptr<Connection>> SessionRegistry::reconnect(const std::string& id, std::optional<uint64_t> deadGen) {
  std::shared_ptr<SSHClient> client;
  ConnectRequest request;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return fail("会话不存在", ErrorKind::NotFound);
    client = it->second;
    auto begun = client->beginReconnect(deadGen);
    if (!begun) return fail(std::move(begun.error()));
    if (!begun->credentials) return std::move(begun->current);
    request = std::move(*begun->credentials);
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

  std::optional<std::pair<uint64_t, SSHClient::Detached>> installed;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(id);
    if (it != clients_.end() && it->second == client) {
      installed = client->install(*connection, home);
    } else {
      (void)client->endReconnect();  // removed meanwhile: nothing of it is left to remove
    }
  }
  if (!installed) {
    (*connection)->close();
    return fail("会话已关闭，放弃重连", ErrorKind::Closed);
  }
  auto& [gen, old] = *installed;
  // The old SFTP session goes with its connection: a failure to close it leaves nothing to do.
  if (old.sftp) (void)old.sftp->close();
  if (old.connection && old.connection != *connection) old.connection->close();
  if (old.stop) old.stop->fire();
  if (auto r = startWatcher(client, *connection, gen); !r) {
    spdlog::error("SSH transport watcher not started for session {}: {}", id, r.error().message());
  }
  if (config_->ssh.keepAlive) startKeepalive(client);
  spdlog::info("自动重连成功: {}@{}:{} (SessionID: {})", request.Username, request.Host, request.Port, id);
  return std::move(*connection);
}

Result<void> SessionRegistry::CheckHealth(const std::string& id) {
  std::shared_ptr<SSHClient> client;
  std::shared_ptr<Connection> connection;
  {
    std::shared_lock lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return fail("会话不存在", ErrorKind::NotFound);
    client = it->second;
    auto probe = client->probeConnection();
    if (!probe) return fail(std::move(probe.error()));
    connection = std::move(*probe);
  }
  // Bounded by the operation timeout: a path that stopped carrying bytes answers like a dead one.
  auto channel = connection->openSession();
  if (channel) {
    (*channel)->close();
    return {};
  }
  if (isUnderlyingConnError(&channel.error()) || channel.error().is(ErrorKind::Timeout)) {
    {
      std::shared_lock lock(mu_);
      auto it = clients_.find(id);
      if (it != clients_.end() && it->second == client) client->markDeadIfCurrent(connection);
    }
    return fail(Error::around("SSH 连接已断开: " + channel.error().message(), std::move(channel.error()))
                    .withKind(ErrorKind::ConnectionGone));
  }
  return fail(channelOnlyError(std::move(channel.error())));
}

}  // namespace keldaro::ssh

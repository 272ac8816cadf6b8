#include "ssh/manager.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "ssh/run_command.h"
#include "utils/file_io.h"

namespace keldaro::ssh {

// --- StopSignal -------------------------------------------------------------------------------

void StopSignal::fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool StopSignal::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return fired_; });
}

// --- SSHClient --------------------------------------------------------------------------------

SSHClient::SSHClient(std::string id, const ConnectRequest& request, std::shared_ptr<std::shared_mutex> managerMutex)
    : ID(id), Host(request.Host), Port(request.Port), Username(request.Username), SessionID(id), mu_(std::move(managerMutex)) {}

std::shared_ptr<Connection> SSHClient::Client() const {
  std::shared_lock lock(*mu_);
  return client_;
}

std::string SSHClient::HomeDir() const {
  std::shared_lock lock(*mu_);
  return homeDir_;
}

std::chrono::system_clock::time_point SSHClient::ConnectedAt() const {
  std::shared_lock lock(*mu_);
  return connectedAt_;
}

uint64_t SSHClient::connGen() const {
  std::shared_lock lock(*mu_);
  return connGen_;
}

bool SSHClient::reconnecting() const {
  std::shared_lock lock(*mu_);
  return reconnecting_;
}

bool SSHClient::waitReconnectEnded(std::chrono::milliseconds limit) const {
  std::shared_lock lock(*mu_);
  return reconnectEnded_.wait_for(lock, limit, [&] { return !reconnecting_; });
}

bool SSHClient::transportGone() const {
  std::shared_lock lock(*mu_);
  return transportGoneLocked();
}

Result<std::shared_ptr<SftpClient>> SSHClient::GetSftpClient() {
  std::shared_ptr<Connection> connection;
  // An ended client goes once the lock is released: its last owner joins its reader thread.
  std::shared_ptr<SftpClient> stale;
  {
    // ended() takes only the client's own leaf lock and never waits, so it may run under sftpMu_.
    std::lock_guard lock(sftpMu_);
    if (sftp_ && !sftp_->ended()) return sftp_;
    // The server ended the SFTP session alone (its SFTP process died) while the connection lives
    // on: without a new session every file operation would fail until a reconnect.
    stale = std::move(sftp_);
    sftp_.reset();
    if (!client_ || connDead_.load() || closing_.load()) return fail("SSH 连接不可用", ErrorKind::ConnectionGone);
    connection = client_;
  }
  // Started without the lock: a slow server must not hold up a reconnect's swap.
  auto created = newSftpClient(connection);
  if (!created) return fail(std::move(created.error()));
  std::shared_ptr<SftpClient> extra;
  {
    std::lock_guard lock(sftpMu_);
    if (client_ != connection || closing_.load()) {
      extra = *created;  // the connection changed meanwhile: this client belongs to the old one
    } else if (sftp_ && !sftp_->ended()) {
      extra = *created;  // another caller was quicker
    } else {
      stale = std::move(sftp_);
      sftp_ = *created;
    }
    if (extra) {
      auto current = sftp_;
      if (!current || current->ended()) {
        created = fail("SSH 连接不可用", ErrorKind::ConnectionGone);
      } else {
        created = current;
      }
    }
  }
  if (extra) (void)extra->close();
  return created;
}

// --- SSHManager -------------------------------------------------------------------------------

void SSHManager::Removed::finish(std::vector<std::string>* errors) {
  if (stop) stop->fire();
  if (sftp) {
    if (auto r = sftp->close(); !r && errors) {
      errors->push_back(fmt::format("session {} sftp close error: {}", id, r.error().message()));
    }
  }
  if (connection) connection->close();
}

SSHManager::SSHManager(std::shared_ptr<const config::Config> config, ManagerOptions options)
    : config_(std::move(config)), mutex_(std::make_shared<std::shared_mutex>()) {
  knownHosts_ = options.knownHostsFile;
  if (knownHosts_.empty()) {
    ::mkdir("data", 0755);
    std::error_code ec;
    knownHosts_ = std::filesystem::absolute(std::filesystem::path("data") / "known_hosts", ec);
  }
  cmdWindows_ = std::make_unique<CmdWindowManager>(*this);
  if (auto r = cmdWindows_->startReaper(); !r) {
    spdlog::error("[SSH] idle command windows will not be closed: {}", r.error().message());
  }
}

SSHManager::~SSHManager() {
  (void)CloseAll();
  tasks_.joinAll();
  cmdWindows_.reset();
}

std::shared_ptr<SSHManager> NewManager(std::shared_ptr<const config::Config> config, ManagerOptions options) {
  return std::make_shared<SSHManager>(std::move(config), std::move(options));
}

DialOptions SSHManager::dialOptions(const ConnectRequest& request) const {
  DialOptions o;
  o.host = request.Host;
  o.port = request.Port;
  o.user = request.Username;
  o.password = request.Password;
  int timeout = config_->ssh.timeout;
  o.dialTimeout = std::chrono::seconds(timeout > 0 ? timeout : 0);
  // The handshake gets the same bound, or 30 s, so a peer that never speaks cannot hang a session;
  // so does every later wait for the server.
  o.handshakeTimeout = std::chrono::seconds(timeout > 0 ? timeout : 30);
  o.operationTimeout = o.handshakeTimeout;
  o.knownHostsFile = knownHosts_;
  return o;
}

Result<std::shared_ptr<SSHClient>> SSHManager::Connect(const std::string& host, int port, const std::string& username,
                                                       const std::string& password, const std::string& keyFile,
                                                       const std::string& keyContent, const std::string& passphrase,
                                                       const std::string& alias) {
  return Connect(ConnectRequest{host, port, username, password, keyFile, keyContent, passphrase, alias});
}

Result<std::optional<std::string>> keyMaterial(const ConnectRequest& request) {
  if (!request.KeyContent.empty()) return request.KeyContent;
  if (request.KeyFile.empty()) return std::optional<std::string>();
  auto bytes = utils::readWholeFile(request.KeyFile);
  if (!bytes) return fail(Error::around("读取密钥文件失败: " + bytes.error().message(), bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::shared_ptr<SSHClient>> SSHManager::Connect(const ConnectRequest& request) {
  DialOptions options = dialOptions(request);
  auto material = keyMaterial(request);
  if (!material) return fail(std::move(material.error()));
  std::optional<std::string>& keyText = *material;
  if (keyText) {
    if (keyText->find("PuTTY-User-Key-File-2") != std::string::npos ||
        keyText->find("PuTTY-User-Key-File-3") != std::string::npos) {
      return fail("不支持 PuTTY (PPK) 格式密钥，请使用 PuTTYgen 转换为 OpenSSH 格式", ErrorKind::InvalidArgument);
    }
    PrivateKey::Failure why;
    auto key = PrivateKey::parse(*keyText, "", &why);
    if (!key && why == PrivateKey::Failure::NeedsPassphrase && request.Passphrase.empty()) {
      return fail("私钥受密码保护，请提供密钥密码 (passphrase)", ErrorKind::InvalidArgument);
    }
    if (!key && !request.Passphrase.empty()) key = PrivateKey::parse(*keyText, request.Passphrase);
    if (!key) {
      return fail(Error::around("解析密钥失败: " + key.error().message(), std::move(key.error()))
                      .withKind(ErrorKind::InvalidArgument));
    }
    options.key = *key;
  }
  if (!options.key && request.Password.empty()) return fail("必须提供密码或密钥", ErrorKind::InvalidArgument);

  auto connection = Connection::dial(options);
  if (!connection) return fail(Error::around("连接失败: " + connection.error().message(), std::move(connection.error())));
  std::string home = probeHomeDir(**connection);

  std::shared_ptr<SSHClient> client;
  {
    std::unique_lock lock(*mutex_);
    std::string id = "ssh_" + std::to_string(nextSession_++);
    client = std::make_shared<SSHClient>(id, request, mutex_);
    {
      std::lock_guard sftpLock(client->sftpMu_);
      client->client_ = *connection;
    }
    client->homeDir_ = home;
    client->connectedAt_ = std::chrono::system_clock::now();
    client->stopKeepalive_ = std::make_shared<StopSignal>();
    client->credentials_ = request;
    client->connGen_ = 1;
    clients_.emplace(id, client);
  }
  if (auto r = startWatcher(client, *connection, 1); !r) {
    // A session whose end nobody notices would never reconnect: refuse it instead.
    (void)Disconnect(client->ID);
    return fail(Error::around("连接失败: " + r.error().message(), r.error()));
  }
  if (config_->ssh.keepAlive) startKeepalive(client);
  return client;
}

std::shared_ptr<SSHClient> SSHManager::GetClient(const std::string& id) const {
  std::shared_lock lock(*mutex_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<SSHClient>> SSHManager::GetAllSessions() const {
  std::shared_lock lock(*mutex_);
  std::vector<std::shared_ptr<SSHClient>> out;
  for (const auto& [id, c] : clients_) {
    if (c->client_ && (!c->connDead_.load() || c->reconnecting_)) out.push_back(c);
  }
  return out;
}

SSHManager::Removed SSHManager::removeClientLocked(const std::shared_ptr<SSHClient>& client) {
  Removed removed;
  removed.id = client->ID;
  client->connDead_.store(true);
  client->closing_.store(true);
  removed.stop = std::move(client->stopKeepalive_);
  client->stopKeepalive_.reset();
  {
    std::lock_guard sftpLock(client->sftpMu_);
    removed.sftp = std::move(client->sftp_);
    client->sftp_.reset();
    removed.connection = std::move(client->client_);
    client->client_.reset();
  }
  // The terminals end here; their channels end with the connection.
  unregisterSessionTerminals(client->ID);
  clients_.erase(client->ID);
  return removed;
}

Result<void> SSHManager::Disconnect(const std::string& id) {
  Removed removed;
  {
    std::unique_lock lock(*mutex_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return fail("会话不存在", ErrorKind::NotFound);
    removed = removeClientLocked(it->second);
  }
  removed.finish();  // close failures are ignored: the session is gone all the same
  return {};
}

Result<void> SSHManager::CloseAll() {
  // Windows first, before any lock of ours: the registry's locks are never held with them.
  if (cmdWindows_) cmdWindows_->CloseAllWindows();
  std::vector<Removed> all;
  {
    std::unique_lock lock(*mutex_);
    unregisterSessionTerminals("");
    while (!clients_.empty()) all.push_back(removeClientLocked(clients_.begin()->second));
  }
  std::vector<std::string> errors;
  for (auto& r : all) r.finish(&errors);
  if (errors.empty()) return {};
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : " ") + e;
  return fail("errors closing sessions: [" + joined + "]");
}

}  // namespace keldaro::ssh

#include "ssh/session_registry.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "ssh/errors.h"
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

SSHClient::SSHClient(std::string id, const ConnectRequest& request)
    : ID(id), Host(request.Host), Port(request.Port), Username(request.Username), SessionID(id) {}

std::shared_ptr<Connection> SSHClient::Client() const {
  std::shared_lock lock(mu_);
  return client_;
}

std::shared_ptr<Connection> SSHClient::liveConnection(uint64_t* gen) const {
  std::shared_lock lock(mu_);
  if (gen) *gen = connGen_;
  return transportGoneLocked() ? nullptr : client_;
}

std::string SSHClient::HomeDir() const {
  std::shared_lock lock(mu_);
  return homeDir_;
}

std::chrono::system_clock::time_point SSHClient::ConnectedAt() const {
  std::shared_lock lock(mu_);
  return connectedAt_;
}

uint64_t SSHClient::connGen() const {
  std::shared_lock lock(mu_);
  return connGen_;
}

bool SSHClient::reconnecting() const {
  std::shared_lock lock(mu_);
  return reconnecting_;
}

bool SSHClient::waitReconnectEnded(std::chrono::milliseconds limit) const {
  std::shared_lock lock(mu_);
  return reconnectEnded_.wait_for(lock, limit, [&] { return !reconnecting_; });
}

bool SSHClient::transportGone() const {
  std::shared_lock lock(mu_);
  return transportGoneLocked();
}

void SSHClient::arm(std::shared_ptr<Connection> connection, std::string home, const ConnectRequest& credentials) {
  std::unique_lock lock(mu_);
  {
    std::lock_guard sftpLock(sftpMu_);
    client_ = std::move(connection);
  }
  homeDir_ = std::move(home);
  connectedAt_ = std::chrono::system_clock::now();
  stopKeepalive_ = std::make_shared<StopSignal>();
  credentials_ = credentials;
  connGen_ = 1;
}

SSHClient::Detached SSHClient::detachForRemoval() {
  std::unique_lock lock(mu_);
  Detached parts;
  connDead_.store(true);
  closing_.store(true);
  parts.stop = std::move(stopKeepalive_);
  stopKeepalive_.reset();
  std::lock_guard sftpLock(sftpMu_);
  parts.sftp = std::move(sftp_);
  sftp_.reset();
  parts.connection = std::move(client_);
  client_.reset();
  return parts;
}

bool SSHClient::listed() const {
  std::shared_lock lock(mu_);
  return client_ && (!connDead_.load() || reconnecting_);
}

SessionRecord SSHClient::record() const {
  std::shared_lock lock(mu_);
  return SessionRecord{
      .id = ID,
      .host = Host,
      .port = Port,
      .username = Username,
      .connectedAt = std::chrono::duration_cast<std::chrono::seconds>(connectedAt_.time_since_epoch()).count(),
      .homeDir = homeDir_,
  };
}

std::optional<SSHClient::Ended> SSHClient::markEnded(uint64_t gen, const std::shared_ptr<Connection>& connection) {
  std::unique_lock lock(mu_);
  if (connGen_ != gen || client_ != connection) return std::nullopt;
  connDead_.store(true);
  return Ended{.closing = closing_.load(), .reconnecting = reconnecting_};
}

SSHClient::KeepaliveState SSHClient::keepaliveState() const {
  std::shared_lock lock(mu_);
  return KeepaliveState{client_, stopKeepalive_, connGen_};
}

bool SSHClient::serves(const std::shared_ptr<Connection>& connection, uint64_t gen) const {
  std::shared_lock lock(mu_);
  return client_ == connection && connGen_ == gen && !connDead_.load() && !closing_.load();
}

Result<SSHClient::ReconnectStart> SSHClient::beginReconnect(std::optional<uint64_t> deadGen) {
  std::unique_lock lock(mu_);
  if (closing_.load()) return fail("会话不存在", ErrorKind::NotFound);
  // Someone else has already replaced what the caller saw die: another dial would throw away a
  // working connection.
  if (deadGen && connGen_ != *deadGen && !transportGoneLocked()) return ReconnectStart{.current = client_};
  if (reconnecting_) return fail(errReconnectInProgress());
  if (!credentials_) return fail("无法自动重连：缺少凭据信息");
  reconnecting_ = true;
  return ReconnectStart{.credentials = *credentials_};
}

bool SSHClient::endReconnect() {
  std::unique_lock lock(mu_);
  reconnecting_ = false;
  reconnectEnded_.notify_all();
  // A session whose connection still counts as alive stays.
  return !closing_.load() && (connDead_.load() || !client_);
}

std::optional<std::pair<uint64_t, SSHClient::Detached>> SSHClient::install(std::shared_ptr<Connection> connection,
                                                                           std::string home) {
  std::unique_lock lock(mu_);
  reconnecting_ = false;
  reconnectEnded_.notify_all();
  if (closing_.load()) return std::nullopt;
  Detached old;
  {
    std::lock_guard sftpLock(sftpMu_);
    old.sftp = std::move(sftp_);
    sftp_.reset();
    old.connection = std::move(client_);
    client_ = std::move(connection);
  }
  uint64_t gen = ++connGen_;
  homeDir_ = std::move(home);
  connectedAt_ = std::chrono::system_clock::now();
  connDead_.store(false);
  old.stop = std::move(stopKeepalive_);
  stopKeepalive_ = std::make_shared<StopSignal>();
  return std::pair{gen, std::move(old)};
}

Result<std::shared_ptr<Connection>> SSHClient::probeConnection() const {
  std::shared_lock lock(mu_);
  if (reconnecting_) return fail(errReconnectInProgress());
  if (transportGoneLocked()) return fail("SSH 连接已断开", ErrorKind::ConnectionGone);
  return client_;
}

void SSHClient::markDeadIfCurrent(const std::shared_ptr<Connection>& connection) {
  std::unique_lock lock(mu_);
  if (client_ == connection) connDead_.store(true);
}

bool SSHClient::activeOn(const std::shared_ptr<Connection>& connection) const {
  std::shared_lock lock(mu_);
  return client_ == connection && !reconnecting_ && !transportGoneLocked();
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
  if (extra) (void)extra->close();  // never handed out: nobody waits on it
  return created;
}

// --- SessionRegistry ---------------------------------------------------------------------------

void SessionRegistry::Removed::finish(std::vector<std::string>* errors) {
  if (parts.stop) parts.stop->fire();
  if (parts.sftp) {
    if (auto r = parts.sftp->close(); !r && errors) {
      errors->push_back(fmt::format("session {} sftp close error: {}", id, r.error().message()));
    }
  }
  if (parts.connection) parts.connection->close();
}

SessionRegistry::SessionRegistry(std::shared_ptr<const config::Config> config, ManagerOptions options,
                                 TerminalRegistry& terminals)
    : config_(std::move(config)), terminals_(terminals) {
  knownHosts_ = options.knownHostsFile;
  if (knownHosts_.empty()) {
    ::mkdir("data", 0755);
    std::error_code ec;
    knownHosts_ = std::filesystem::absolute(std::filesystem::path("data") / "known_hosts", ec);
  }
}

SessionRegistry::~SessionRegistry() {
  (void)CloseAll();  // close failures change nothing here: every session is gone all the same
  joinTasks();
}

void SessionRegistry::joinTasks() { tasks_.joinAll(); }

DialOptions SessionRegistry::dialOptions(const ConnectRequest& request) const {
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

Result<std::optional<std::string>> keyMaterial(const ConnectRequest& request) {
  if (!request.KeyContent.empty()) return request.KeyContent;
  if (request.KeyFile.empty()) return std::optional<std::string>();
  auto bytes = utils::readWholeFile(request.KeyFile);
  if (!bytes) return fail(Error::around("读取密钥文件失败: " + bytes.error().message(), bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::shared_ptr<SSHClient>> SessionRegistry::Connect(const ConnectRequest& request) {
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
    std::unique_lock lock(mu_);
    std::string id = "ssh_" + std::to_string(nextSession_++);
    client = std::make_shared<SSHClient>(id, request);
    client->arm(*connection, home, request);
    clients_.emplace(id, client);
  }
  if (auto r = startWatcher(client, *connection, 1); !r) {
    // A session whose end nobody notices would never reconnect: refuse it instead.
    (void)Disconnect(client->ID);  // it was just added, so only its closing can fail, which changes nothing
    return fail(Error::around("连接失败: " + r.error().message(), r.error()));
  }
  if (config_->ssh.keepAlive) startKeepalive(client);
  return client;
}

std::shared_ptr<SSHClient> SessionRegistry::GetClient(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<SSHClient>> SessionRegistry::GetAllSessions() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<SSHClient>> out;
  for (const auto& [id, c] : clients_) {
    if (c->listed()) out.push_back(c);
  }
  return out;
}

std::vector<SessionRecord> SessionRegistry::ListSessions() const {
  std::shared_lock lock(mu_);
  std::vector<SessionRecord> out;
  out.reserve(clients_.size());
  for (const auto& [id, c] : clients_) out.push_back(c->record());
  return out;
}

SessionRegistry::Removed SessionRegistry::removeClientLocked(const std::shared_ptr<SSHClient>& client) {
  Removed removed{client->detachForRemoval(), client->ID};
  // The terminals end here; their channels end with the connection.
  terminals_.removeSession(client->ID);
  clients_.erase(client->ID);
  return removed;
}

Result<void> SessionRegistry::Disconnect(const std::string& id) {
  Removed removed;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return fail("会话不存在", ErrorKind::NotFound);
    removed = removeClientLocked(it->second);
  }
  removed.finish();  // close failures are ignored: the session is gone all the same
  return {};
}

Result<void> SessionRegistry::CloseAll() {
  std::vector<Removed> all;
  {
    std::unique_lock lock(mu_);
    terminals_.removeSession("");
    while (!clients_.empty()) all.push_back(removeClientLocked(clients_.begin()->second));
  }
  std::vector<std::string> errors;
  for (auto& r : all) r.finish(&errors);
  if (errors.empty()) return {};
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : " ") + e;
  return fail("errors closing sessions: [" + joined + "]");
}

Result<std::shared_ptr<TerminalPTY>> SessionRegistry::registerTerminal(const std::string& sessionId,
                                                                       const std::shared_ptr<SSHClient>& client,
                                                                       const std::shared_ptr<Connection>& connection,
                                                                       std::shared_ptr<Channel> stdinChannel) {
  std::shared_lock lock(mu_);
  auto it = clients_.find(sessionId);
  // A terminal on a connection that is being replaced or is known dead would outlive its shell
  // in the registry; under the lock, a removal either sees it or comes before it.
  if (it == clients_.end() || it->second != client || !client->activeOn(connection)) {
    return fail(fmt::format("SSH session no longer active: {}", sessionId), ErrorKind::ConnectionGone);
  }
  return terminals_.add(sessionId, std::move(stdinChannel));
}

}  // namespace keldaro::ssh

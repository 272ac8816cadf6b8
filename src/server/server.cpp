#include "server/server.h"

#include <thread>

#include <spdlog/spdlog.h>

#include "handlers/ssh_manager.h"
#include "middleware/audit.h"
#include "middleware/auth.h"
#include "middleware/recovery.h"
#include "middleware/request_log.h"
#include "server/peer_user.h"
#include "server/routes.h"
#include "storage/ssh_history.h"

namespace keldaro::server {
namespace {

class ManagerCloser : public SessionCloser {
 public:
  explicit ManagerCloser(std::shared_ptr<ssh::SSHManager> manager) : manager_(std::move(manager)) {}
  void CloseAll() override {
    if (auto r = manager_->CloseAll(); !r) spdlog::info("[Server] {}", r.error().message());
  }

 private:
  std::shared_ptr<ssh::SSHManager> manager_;
};

}  // namespace

std::vector<int> trustedPorts(const config::Config& config) {
  std::vector<int> ports{config.server.port};
  if (config.server.webPort > 0) ports.push_back(config.server.webPort);
  if (config.server.mode == "debug") ports.push_back(3000);
  return ports;
}

Server::Server(std::shared_ptr<const config::Config> config, std::shared_ptr<SessionCloser> sessions)
    : config_(std::move(config)), sessions_(std::move(sessions)), engine_(std::make_unique<http::Router>()) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(std::shared_ptr<const config::Config> config,
                                    std::shared_ptr<SessionCloser> sessions) {
  std::unique_ptr<Server> s(new Server(std::move(config), std::move(sessions)));
  s->sshManager_ = ssh::NewManager(s->config_);
  handlers::SetSSHManager(s->sshManager_);
  if (!s->sessions_) s->sessions_ = std::make_shared<ManagerCloser>(s->sshManager_);
  const config::Config& cfg = *s->config_;
  http::Router& engine = *s->engine_;
  bool debug = cfg.isDebug();
  engine.setDebugLog(debug);
  storage::GetStorage().SetSecretKey(cfg.auth.secretKey);

  // Every request passes these in order, unmatched ones too. The fetch proxy's referer fallback
  // joins them after the audit layer.
  engine.use(middleware::requestLog());
  engine.use(middleware::recovery(debug));
  engine.use(middleware::CORS(trustedPorts(cfg)));
  engine.use(middleware::UserModeBoundary());

  setupRoutes(engine, cfg, s->sessions_.get());
  return s;
}

Result<void> Server::Start(const std::string& address) {
  http::HttpServerOptions options;
  options.admitConnection = admitPeer;
  auto server = std::make_shared<http::HttpServer>([engine = engine_.get()](http::Context& ctx) { engine->serve(ctx); },
                                                   std::move(options));
  if (auto r = server->listen(address); !r) return r;
  {
    std::lock_guard lock(mu_);
    server_ = server;
    port_ = server->port();
  }
  return server->serve();
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<http::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (!server) return {};
  return server->shutdown(deadline);
}

Result<void> Server::Close() {
  if (sessions_) sessions_->CloseAll();
  auto shut = Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  std::shared_ptr<http::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (server) server->close();
  return shut;
}

uint16_t Server::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

}  // namespace keldaro::server

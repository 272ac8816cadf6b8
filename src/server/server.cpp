#include "server/server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "mcp/service.h"
#include "middleware/audit.h"
#include "middleware/auth.h"
#include "middleware/browser_proxy.h"
#include "middleware/origin.h"
#include "middleware/recovery.h"
#include "middleware/request_log.h"
#include "server/peer_user.h"
#include "server/routes.h"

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

// True iff `address` ("host:port") binds a loopback address. A name counts by the address it
// resolves to first, the one the listener takes; no host means every address.
bool listensOnLoopback(std::string_view address) {
  std::string host(address.substr(0, address.rfind(':')));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  char text[NI_MAXHOST] = {};
  bool loopback = ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
                  middleware::isLoopbackPeer(text);
  ::freeaddrinfo(found);
  return loopback;
}

}  // namespace

std::vector<int> trustedPorts(const config::Config& config) {
  std::vector<int> ports{config.server.port};
  if (config.server.webPort > 0) ports.push_back(config.server.webPort);
  if (config.server.mode == "debug") ports.push_back(3000);
  return ports;
}

Server::Server(std::shared_ptr<config::ConfigService> appConfig, ServerOptions options)
    : appConfig_(std::move(appConfig)),
      config_(std::make_shared<const config::Config>(appConfig_->snapshot())),
      dataDir_(std::move(options.dataDir)),
      stores_(std::make_unique<storage::Stores>(dataDir_)),
      auditLog_(std::make_unique<middleware::AuditLog>(dataDir_)),
      sessions_(std::move(options.sessions)),
      transfers_(std::make_unique<transfer::TransferRegistry>()),
      filePicker_(options.filePicker ? std::move(options.filePicker) : std::make_shared<transfer::NoFilePicker>()),
      directUploadTickets_(std::make_unique<transfer::DirectUploadTickets>()),
      updater_(std::make_unique<update::Updater>(std::move(options.executable))),
      updateExit_(std::make_unique<update::DelayedExit>(
          [audit = auditLog_.get(), exitProcess = std::move(options.exitProcess)] {
            // The updater waits for this process alone: no sessions are closed, but what was
            // logged and audited up to the install answer must reach the files.
            (void)audit->flush(std::chrono::steady_clock::now() + std::chrono::seconds(2));
            if (auto logger = spdlog::default_logger()) logger->flush();
            std::fflush(stdout);
            std::fflush(stderr);
            if (exitProcess) return exitProcess(0);
            std::_Exit(0);
          })),
      engine_(std::make_unique<http::Router>()) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(std::shared_ptr<config::ConfigService> config, ServerOptions options) {
  std::unique_ptr<Server> s(new Server(std::move(config), std::move(options)));
  // Absolute, as the manager's own default is: a later change of working folder cannot move it.
  std::error_code ec;
  auto knownHosts = std::filesystem::absolute(s->dataDir_ / "known_hosts", ec);
  s->sshManager_ = ssh::NewManager(s->config_, {.knownHostsFile = ec ? s->dataDir_ / "known_hosts" : knownHosts});
  s->transferJobs_ = std::make_unique<transfer::TransferJobs>(*s->sshManager_, *s->transfers_);
  if (!s->sessions_) s->sessions_ = std::make_shared<ManagerCloser>(s->sshManager_);
  s->directUploads_ = std::make_unique<transfer::DirectUploads>(*s->sshManager_, *s->transfers_, *s->directUploadTickets_);
  s->mcp_ = std::make_unique<mcp::McpService>(*s->sshManager_, *s->transfers_);
  const config::Config& cfg = *s->config_;
  http::Router& engine = *s->engine_;
  bool debug = cfg.isDebug();
  engine.setDebugLog(debug);
  s->stores_->sshHistory.SetSecretKey(cfg.auth.secretKey);

  // Every request passes these in order, unmatched ones too.
  middleware::ProxyAdmission proxied = [tokens = &s->proxyTokens_](const http::Context& ctx) {
    return middleware::carriesProxyToken(ctx, *tokens);
  };
  engine.use(middleware::requestLog());
  engine.use(middleware::recovery(debug));
  engine.use(middleware::RemotePeerToken(cfg.auth.apiToken, proxied));
  engine.use(middleware::CORS(trustedPorts(cfg), proxied));
  engine.use(middleware::UserModeBoundary(*s->auditLog_));
  engine.use(middleware::BrowserRefererFallback());

  setupRoutes(engine, s->services());
  return s;
}

Result<void> Server::Start(const std::string& address) {
  http::HttpServerOptions options;
  options.admitConnection = admitPeer;
  // Only a loopback listener can be reached through a rebound name; on other addresses the
  // names people use for this machine are not known.
  bool checkHost = listensOnLoopback(address);
  auto serve = [engine = engine_.get(), checkHost, configured = config_->server.host](http::Context& ctx) {
    // Ahead of every layer, so a refused name leaves no log or audit line, as a refused peer.
    const http::Request& request = ctx.request();
    if (checkHost && (request.headers.values("Host").size() > 1 || !middleware::isLoopbackHost(request.host, configured))) {
      return ctx.json(421, nlohmann::ordered_json{{"message", "unknown host"}});
    }
    engine->serve(ctx);
  };
  // The host check ahead of the chain is as quick as the routes marked so.
  options.quickRequest = [engine = engine_.get()](const http::Request& request) {
    return engine->isQuick(request.method, request.path);
  };
  auto server = std::make_shared<http::HttpServer>(std::move(serve), std::move(options));
  if (auto r = server->listen(address); !r) return r;
  {
    std::lock_guard lock(mu_);
    server_ = server;
    port_ = server->port();
  }
  return server->serve();
}

Result<void> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // Event streams wait for nothing but their client: end them, or the shutdown waits for them.
  mcp_->shutdown();
  std::shared_ptr<http::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (!server) return {};
  return server->shutdown(deadline);
}

Result<void> Server::Close() {
  // Before the sessions go, so the tasks end "cancelled" rather than failing on a lost connection.
  transferJobs_->shutdown();
  if (sessions_) sessions_->CloseAll();
  auto shut = Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(3));
  std::shared_ptr<http::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (server) server->close();
  directUploads_->shutdown();
  // The audit records of the requests just finished are written off their threads: have them in
  // the file before the caller looks or the process ends.
  (void)auditLog_->flush(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  return shut;
}

Services Server::services() {
  return Services{.config = *config_, .appConfig = *appConfig_, .stores = *stores_, .sshManager = *sshManager_,
                  .transfers = *transfers_, .transferJobs = *transferJobs_, .filePicker = *filePicker_,
                  .directUploadTickets = *directUploadTickets_, .directUploads = *directUploads_, .mcp = *mcp_,
                  .proxyTokens = proxyTokens_,
                  .updater = *updater_, .updateExit = *updateExit_};
}

uint16_t Server::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

}  // namespace keldaro::server

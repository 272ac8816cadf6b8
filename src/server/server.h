#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "browser/proxy_tokens.h"
#include "config/config.h"
#include "config/config_service.h"
#include "http/http_server.h"
#include "http/router.h"
#include "mcp/service.h"
#include "middleware/audit.h"
#include "server/route_table.h"
#include "server/session_closer.h"
#include "ssh/manager.h"
#include "storage/stores.h"
#include "transfer/direct_upload_tickets.h"
#include "transfer/direct_uploads.h"
#include "transfer/file_picker.h"
#include "transfer/registry.h"
#include "transfer/transfers.h"
#include "update/delayed_exit.h"
#include "update/updater.h"
#include "utils/result.h"

namespace keldaro::server {

// What Server::New takes besides the configuration.
struct ServerOptions {
  // The server's files: the stores (storage::Stores), audit.log and known_hosts; made when
  // missing. A relative folder is taken against the working folder.
  std::filesystem::path dataDir = "data";
  // Replaces what Close() closes (tests); null: the server's SSH manager.
  std::shared_ptr<SessionCloser> sessions;
  // The open-file dialog of the direct-upload picks; null: none (transfer::NoFilePicker), as a
  // headless server has.
  std::shared_ptr<transfer::FilePicker> filePicker;
  // The running program's path for the in-app update: its folder holds the update work folder
  // and the updater program. Empty: the path this process was started from.
  std::filesystem::path executable;
  // Ends the process with a status once the install route has started the updater, after the
  // log and the audit file are written out. Null: std::_Exit, skipping every clean-up.
  std::function<void(int status)> exitProcess;
};

// The API server: the router with its global layers and route table, the listener, and the
// services its handlers use (configuration, stores, audit log, SSH manager, transfer registry),
// which it owns and hands to the routes. Nothing is shared between servers: several may serve
// in one process, each on a data folder of its own.
//
// Lifecycle: New → Start (blocks while serving) → Close. Close may run on another thread while
// Start serves; then Start returns ErrorKind::Closed ("http: Server closed"), a normal end.
class Server {
 public:
  // Builds the router and the routes, opens the stores and creates the server's SSH manager; no
  // listener yet. The server and its SSH manager work from a snapshot of `config` (not null)
  // taken now; the settings and runtime routes read and change `config` itself.
  static std::unique_ptr<Server> New(std::shared_ptr<config::ConfigService> config, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" and serves until stopped. Fails at once when the address is in use.
  // Each connection passes admitPeer (server/peer_user.h); a peer of another machine needs the
  // API token on every request. On a loopback address, a request whose Host is not a loopback
  // name (middleware::isLoopbackHost, server.host included) is answered 421 {"message":"unknown
  // host"} ahead of every layer, so a page that rebinds its name to 127.0.0.1 is not served.
  [[nodiscard]] Result<void> Start(const std::string& address);
  // Stops accepting, ends the agents' event streams and waits for requests in progress until `deadline`.
  [[nodiscard]] Result<void> Shutdown(std::chrono::steady_clock::time_point deadline);
  // Cancels the background transfers and joins their workers, closes every SSH session, shuts
  // down within 3 s, then drops what is left and ends the direct uploads still running.
  [[nodiscard]] Result<void> Close();

  // The bound port once Start is listening; 0 before.
  uint16_t port() const;
  http::Router& engine() { return *engine_; }
  // The services the server's routes are built over; each lives as long as the server.
  Services services();
  // The configuration the server started with.
  const config::Config& config() const { return *config_; }
  const std::shared_ptr<ssh::SSHManager>& sshManager() const { return sshManager_; }
  storage::Stores& stores() { return *stores_; }
  transfer::TransferRegistry& transfers() { return *transfers_; }
  transfer::TransferJobs& transferJobs() { return *transferJobs_; }
  transfer::DirectUploadTickets& directUploadTickets() { return *directUploadTickets_; }
  transfer::DirectUploads& directUploads() { return *directUploads_; }
  const std::filesystem::path& dataDir() const { return dataDir_; }
  update::Updater& updater() { return *updater_; }

 private:
  Server(std::shared_ptr<config::ConfigService> appConfig, ServerOptions options);

  std::shared_ptr<config::ConfigService> appConfig_;
  std::shared_ptr<const config::Config> config_;  // the snapshot of appConfig_ taken at New
  const std::filesystem::path dataDir_;
  // What the routes and layers of engine_ use: declared before it, so they outlive it.
  std::unique_ptr<storage::Stores> stores_;
  std::unique_ptr<middleware::AuditLog> auditLog_;
  std::shared_ptr<ssh::SSHManager> sshManager_;
  std::shared_ptr<SessionCloser> sessions_;
  std::unique_ptr<transfer::TransferRegistry> transfers_;
  // Workers over sshManager_ and transfers_: declared after them, so it joins them first.
  std::unique_ptr<transfer::TransferJobs> transferJobs_;
  std::shared_ptr<transfer::FilePicker> filePicker_;
  std::unique_ptr<transfer::DirectUploadTickets> directUploadTickets_;
  // After what its uploads use, so its threads are stopped and joined before those go.
  std::unique_ptr<transfer::DirectUploads> directUploads_;
  // Over sshManager_ and transfers_, after them for the same reason: it joins the agents'
  // background uploads.
  std::unique_ptr<mcp::McpService> mcp_;
  const browser::ProxyTokens proxyTokens_;
  std::unique_ptr<update::Updater> updater_;
  // After auditLog_, which its exit flushes: its timer is joined first.
  std::unique_ptr<update::DelayedExit> updateExit_;
  std::unique_ptr<http::Router> engine_;

  // Guards server_ and port_. Held only to create, read or clear them; never across serving.
  mutable std::mutex mu_;
  std::shared_ptr<http::HttpServer> server_;
  uint16_t port_ = 0;
};

// The ports a trusted local origin may name: server.port, server.web_port when set, and 3000 in
// debug mode (the development front end).
std::vector<int> trustedPorts(const config::Config& config);

}  // namespace keldaro::server

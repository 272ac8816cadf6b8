#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_service.h"
#include "http/context.h"
#include "ssh/manager_fwd.h"
#include "storage/stores.h"

namespace keldaro::transfer {
class TransferRegistry;
class TransferJobs;
class FilePicker;
class DirectUploadTickets;
class DirectUploads;
}  // namespace keldaro::transfer

namespace keldaro::mcp {
class McpService;
}  // namespace keldaro::mcp

namespace keldaro::browser {
class ProxyTokens;
}  // namespace keldaro::browser

namespace keldaro::update {
class Updater;
class DelayedExit;
}  // namespace keldaro::update

namespace keldaro::server {

// Who may use a route, besides the global layers every request passes.
enum class Guard {
  None,
  Token,                // the API token check
  LocalHuman,           // the local-human guard
  TokenThenLocalHuman,  // both, the token check first
  BrowserProxy,         // the API token, or the proxy token of the request's session
};

// One row of the API: method ("*" for every method), full path, guard, the handler's name, the
// handler, and whether it is quick (http::RouteOptions: it only reads or changes what the process
// holds in memory, so it runs on the I/O thread that read the request). A row whose feature is not
// built yet has no handler and is not registered: no stub ever answers for it.
struct Route {
  std::string method;
  std::string path;
  Guard guard;
  std::string name;
  http::Handler handler;
  bool quick = false;
};

// What the handlers are handed: the services of one server. Every row captures what it uses by
// reference, so each referenced object must outlive the routes built from it (the Server owns
// them all).
struct Services {
  const config::Config& config;      // the snapshot the server started with
  config::ConfigService& appConfig;  // the configuration the settings routes read and change
  storage::Stores& stores;           // the histories and the settings of the server's data folder
  ssh::SSHManager& sshManager;       // the server's SSH sessions, terminals and command windows
  transfer::TransferRegistry& transfers;  // the server's file transfer tasks
  transfer::TransferJobs& transferJobs;   // the background transfers behind those tasks
  transfer::FilePicker& filePicker;       // the workstation's open-file dialog, or none (headless)
  transfer::DirectUploadTickets& directUploadTickets;  // the picked files the front end may upload
  transfer::DirectUploads& directUploads;              // the direct uploads running in the background
  mcp::McpService& mcp;                                // the agent endpoint's server and streams
  const browser::ProxyTokens& proxyTokens;             // what proxied pages carry instead of the API token

  update::Updater& updater;                            // the in-app update's download and status
  update::DelayedExit& updateExit;                     // ends the process once the updater runs
};

// The whole API in registration order.
std::vector<Route> routeTable(const Services& services);

// The methods a "*" row is registered for.
const std::vector<std::string>& everyMethod();

}  // namespace keldaro::server

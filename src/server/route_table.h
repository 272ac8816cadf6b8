#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "http/context.h"
#include "server/session_closer.h"

namespace keldaro::server {

// Who may use a route, besides the global layers every request passes.
enum class Guard {
  None,
  Token,                // the API token check
  LocalHuman,           // the local-human guard
  TokenThenLocalHuman,  // both, the token check first
};

// One row of the API: method ("*" for every method), full path, guard, the handler's name and the
// handler. A row whose feature is not built yet has no handler and is not registered: no stub ever
// answers for it.
struct Route {
  std::string method;
  std::string path;
  Guard guard;
  std::string name;
  http::Handler handler;
};

// The whole API in registration order.
std::vector<Route> routeTable(const config::Config& config, SessionCloser* sessions);

// The methods a "*" row is registered for.
const std::vector<std::string>& everyMethod();

}  // namespace keldaro::server

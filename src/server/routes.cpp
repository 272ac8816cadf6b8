#include "server/routes.h"

#include "handlers/system_config.h"

namespace keldaro::server {

void setupRoutes(http::Router& engine, const config::Config& config, SessionCloser* sessions) {
  (void)sessions;
  auto api = engine.group("/api/v1");

  auto system = api.group("/system");
  system.get("/runtime", handlers::GetRuntimeInfo);

  if (servesStaticFiles(config)) setupStaticFiles(engine);
}

}  // namespace keldaro::server

#include "handlers/system_config.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/update.h"

namespace keldaro::handlers {
namespace {

// Guards appConfig and appConfigPath. Taken alone; nothing waits while holding it.
std::shared_mutex appConfigMu;
std::shared_ptr<config::Config> appConfig;       // guarded by appConfigMu
std::string appConfigPath = "config.yaml";       // guarded by appConfigMu

}  // namespace

void SetAppConfig(std::shared_ptr<config::Config> config, const std::string& path) {
  std::unique_lock lock(appConfigMu);
  appConfig = std::move(config);
  if (!path.empty()) appConfigPath = path;
}

void readAppConfig(const std::function<void(const config::Config*, const std::string&)>& read) {
  std::shared_lock lock(appConfigMu);
  read(appConfig.get(), appConfigPath);
}

void changeAppConfig(const std::function<void(config::Config*, const std::string&)>& change) {
  std::unique_lock lock(appConfigMu);
  change(appConfig.get(), appConfigPath);
}

void GetRuntimeInfo(http::Context& ctx) {
  int port = 0;
  readAppConfig([&](const config::Config* cfg, const std::string&) {
    if (cfg) port = cfg->server.port;
  });
  ctx.json(200, nlohmann::ordered_json{
                    {"success", true},
                    {"data", {{"version", getAppVersion()}, {"apiPort", port}, {"mcpUrl", fmt::format("http://127.0.0.1:{}/mcp", port)}}},
                });
}

}  // namespace keldaro::handlers

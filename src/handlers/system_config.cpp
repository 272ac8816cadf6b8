#include "handlers/system_config.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "handlers/update.h"

namespace keldaro::handlers {
namespace {

// Guards appConfig, appConfigPath and configTextVersion. Taken alone; nothing waits while
// holding it, file I/O included.
std::shared_mutex appConfigMu;
std::shared_ptr<config::Config> appConfig;       // guarded by appConfigMu
std::string appConfigPath = "config.yaml";       // guarded by appConfigMu
uint64_t configTextVersion = 0;                  // guarded by appConfigMu: texts made so far

// Orders the writes of the configuration file. Taken only after appConfigMu is released, never
// together with it, so a slow disk holds up other saves but no reader and no change.
std::mutex configFileMu;
uint64_t configWrittenVersion = 0;  // guarded by configFileMu: the version the file holds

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

Result<void> changeAppConfig(const std::function<bool(config::Config*)>& change) {
  std::string path;
  std::string text;
  uint64_t version = 0;
  {
    std::unique_lock lock(appConfigMu);
    if (!change(appConfig.get()) || !appConfig) return {};
    auto encoded = config::Encode(*appConfig);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    path = appConfigPath;
    text = std::move(*encoded);
    version = ++configTextVersion;
  }
  std::lock_guard fileLock(configFileMu);
  // Each text holds every change made before it, so a later one already on disk covers this one.
  if (version < configWrittenVersion) return {};
  auto written = config::WriteEncoded(path, text);
  if (written) configWrittenVersion = version;
  return written;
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

/*
 * Reports the version, API port and MCP URL from the live configuration.
 */
#include "handlers/system_config.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


namespace keldaro::handlers {

void GetRuntimeInfo(http::Context& ctx, const config::ConfigService& config) {
  int port = 0;
  // Only the port is copied out; 8080 gives a URL ending in ":8080/mcp".
  config.read([&](const config::Config& cfg) { port = cfg.server.port; });
  ctx.json(200, nlohmann::ordered_json{
                    {"success", true},
                    {"data", {{"version", KELDARO_VERSION}, {"apiPort", port}, {"mcpUrl", fmt::format("http://127.0.0.1:{}/mcp", port)}}},
                });
}

}  // namespace keldaro::handlers

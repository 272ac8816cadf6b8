#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "http/context.h"

namespace keldaro::handlers {

// Publishes the one configuration and the path Save writes to the handlers. `path` "" keeps the
// previous path ("config.yaml" at first).
void SetAppConfig(std::shared_ptr<config::Config> config, const std::string& path);

// Runs `read` with the shared configuration (null before SetAppConfig) under the read lock.
// `read` must not block or call back into these functions.
void readAppConfig(const std::function<void(const config::Config* config, const std::string& path)>& read);

// Runs `change` with the shared configuration under the write lock; for the settings that are
// saved into the configuration file.
void changeAppConfig(const std::function<void(config::Config* config, const std::string& path)>& change);

// GET /api/v1/system/runtime: the version, the API port and the MCP address.
void GetRuntimeInfo(http::Context& ctx);

}  // namespace keldaro::handlers

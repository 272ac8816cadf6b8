#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "http/context.h"
#include "utils/result.h"

namespace keldaro::handlers {

// Publishes the one configuration and the path Save writes to the handlers. `path` "" keeps the
// previous path ("config.yaml" at first).
void SetAppConfig(std::shared_ptr<config::Config> config, const std::string& path);

// Runs `read` with the shared configuration (null before SetAppConfig) under the read lock.
// `read` must not block or call back into these functions.
void readAppConfig(const std::function<void(const config::Config* config, const std::string& path)>& read);

// Runs `change` with the shared configuration (null before SetAppConfig) under the write lock;
// when it returns true, the configuration is then written to its file (config::Save). The text is
// made under the lock and written after it is released, so no reader waits for the disk; writes
// are serialised, and a text is never written over one made after it. Returns the write's error
// (the change stays in memory, as the readers then see), success when nothing was to be written.
// `change` must not block or call back into these functions.
[[nodiscard]] Result<void> changeAppConfig(const std::function<bool(config::Config* config)>& change);

// GET /api/v1/system/runtime: the version, the API port and the MCP address.
void GetRuntimeInfo(http::Context& ctx);

}  // namespace keldaro::handlers

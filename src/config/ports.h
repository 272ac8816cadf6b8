#pragma once

#include <optional>

#include "config/runtime_state.h"
#include "utils/result.h"

namespace keldaro::config {

// Ok iff a TCP listener can be opened on `port` on every local address; else the listen error
// ("listen tcp :9961: bind: address already in use").
[[nodiscard]] Result<void> checkPortAvailable(int port);

// The first free port at or above `start`; fails with "无法找到可用端口（起始于 N）" past 65535.
[[nodiscard]] Result<int> findAvailablePort(int start);

// The release-mode API port: `requested` when free, else the first free port from the remembered
// one (when it is above `requested`) or from requested+1. A switch is logged.
[[nodiscard]] Result<int> resolveReleasePort(int requested, const std::optional<RuntimeState>& state);

// The debug-mode page port: the first port from `start` on which a development front-end server
// answers or which is free; fails with "无法找到调试前端可用端口（起始于 N）".
[[nodiscard]] Result<int> findDebugFrontendPort(int start);

// True iff GET http://127.0.0.1:<port>/@vite/client answers 2xx within 150 ms with "__vite__" in
// the first 65,536 bytes of its body.
bool isViteDevServer(int port);

}  // namespace keldaro::config

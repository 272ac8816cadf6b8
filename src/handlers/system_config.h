#pragma once

#include "config/config_service.h"
#include "http/context.h"

namespace keldaro::handlers {

// GET /api/v1/system/runtime: the version, the API port and the MCP address, as `config` holds
// them now.
void GetRuntimeInfo(http::Context& ctx, const config::ConfigService& config);

}  // namespace keldaro::handlers

#pragma once

#include "http/context.h"
#include "mcp/service.h"

namespace keldaro::handlers {

// The agent endpoint: the MCP server over the streamable-HTTP transport, for every method at
// /mcp and below. Serves local peers only: a request from another machine, or one whose Origin
// names another host, is refused 403 before anything is read. POST carries one JSON-RPC message
// (application/json); GET holds an event stream open; DELETE ends a session. Sessions are
// "mcp-session-<uuid>" identifiers handed out by initialize and checked by their form only.
void MCPHandler(http::Context& ctx, mcp::McpService& service);

}  // namespace keldaro::handlers

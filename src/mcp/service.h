#pragma once

#include "mcp/event_streams.h"
#include "mcp/protocol.h"
#include "ssh/manager.h"
#include "ssh/task_group.h"
#include "transfer/registry.h"

namespace keldaro::mcp {

// The server's tool table with every tool in registration order: the session tools, the file
// tools, the command-window tools, then the terminal tools.
ToolTable buildToolTable(ssh::SSHManager& manager, transfer::TransferRegistry& transfers, ssh::TaskGroup& uploads);

// What the agent endpoint runs on: the MCP server over the given SSH manager and transfer
// registry (both must outlive this), the background uploads its file tools start, and the
// event streams of its transport.
//
// Lifecycle: built with the routes; shutdown() when the API server closes (ends the event
// streams); destroying it waits for the background uploads, so the owner closes the SSH sessions
// first, which ends them.
class McpService {
 public:
  McpService(ssh::SSHManager& manager, transfer::TransferRegistry& transfers);
  ~McpService() = default;
  McpService(const McpService&) = delete;
  McpService& operator=(const McpService&) = delete;

  const McpServer& server() const { return server_; }
  EventStreams& streams() { return streams_; }
  void shutdown() { streams_.closeAll(); }

 private:
  // First, so it is joined last: the uploads use only what outlives the service.
  ssh::TaskGroup uploads_;
  McpServer server_;
  EventStreams streams_;
};

}  // namespace keldaro::mcp

/*
 * Assembles the tool table and the service around it; uploads_ can be passed on while server_ is
 * being built because it is declared, and so constructed, first.
 */
#include "mcp/service.h"

#include "mcp/tools.h"

namespace keldaro::mcp {

ToolTable buildToolTable(ssh::SSHManager& manager, transfer::TransferRegistry& transfers, ssh::TaskGroup& uploads) {
  ToolTable tools;
  registerSSHTools(tools, manager);
  registerFileTools(tools, manager, transfers, uploads);
  registerCmdWindowTools(tools, manager.CmdWindows());
  registerTerminalTools(tools, manager);
  return tools;
}

McpService::McpService(ssh::SSHManager& manager, transfer::TransferRegistry& transfers)
    : server_(buildToolTable(manager, transfers, uploads_)) {}

}  // namespace keldaro::mcp

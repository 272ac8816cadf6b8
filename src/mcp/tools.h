#pragma once

#include "mcp/tool.h"
#include "ssh/cmd_window.h"
#include "ssh/manager.h"
#include "ssh/task_group.h"
#include "transfer/registry.h"

// The twenty tools, registered by area. Each handler is bound to the services it is given, which
// must outlive the table.

namespace keldaro::mcp {

// ssh_list_sessions, ssh_exec.
void registerSSHTools(ToolTable& tools, ssh::SSHManager& manager);

// sftp_ls, sftp_read, sftp_write, sftp_mkdir, sftp_rm, sftp_rename, sftp_stat, sftp_upload,
// sftp_download, sftp_transfer_status. Large uploads go on in the background on threads of
// `uploads`, whose owner joins them after the sessions they use are closed.
void registerFileTools(ToolTable& tools, ssh::SSHManager& manager, transfer::TransferRegistry& transfers,
                       ssh::TaskGroup& uploads);

// cmd_window_create, cmd_window_exec, cmd_window_read, cmd_window_list, cmd_window_delete.
void registerCmdWindowTools(ToolTable& tools, ssh::CmdWindowManager& windows);

// terminal_list, terminal_read, terminal_write.
void registerTerminalTools(ToolTable& tools, ssh::SSHManager& manager);

}  // namespace keldaro::mcp

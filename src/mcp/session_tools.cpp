/*
 * Registers two tools over SSH sessions: one lists them, the other runs a command and waits for
 * its result. Registration only stores declarations and handlers in the table; the manager is
 * first called when a handler runs. Each handler turns what the manager returns into a single
 * text: JSON for the list, labelled plain text for a command, and the manager's own message when
 * it reports an error.
 */
#include "mcp/tools.h"

#include <fmt/format.h>

namespace keldaro::mcp {

using nlohmann::ordered_json;

void registerSSHTools(ToolTable& tools, ssh::SSHManager& manager) {
  tools.add({
      .name = "ssh_list_sessions",
      .description = "List all active SSH sessions",
      .params = {},
      .handler =
          [&manager](const ToolArgs&) {
            ordered_json list = ordered_json::array();  // "[]", never null, with no session
            for (const ssh::SessionRecord& s : manager.ListSessions()) {
              // Built here, so alphabetical rather than in the record's field order.
              list.push_back({{"connectedAt", s.connectedAt},
                              {"homeDir", s.homeDir},
                              {"host", s.host},
                              {"id", s.id},
                              {"port", s.port},
                              {"username", s.username}});
            }
            return toolJson(list);
          },
  });

  tools.add({
      .name = "ssh_exec",
      .description =
          "Execute a SHORT, one-shot command and wait synchronously for its full output. Use ONLY for quick "
          "commands that return immediately (e.g. ls, cat, pwd, which, echo, stat). DO NOT use for: long-running "
          "commands (installs, builds, downloads), interactive programs (top, vim, ssh), commands that must keep "
          "shell state across calls (cd, export, source, activating a venv), or one-time commands that must not "
          "run twice (install scripts, service restarts, migrations). For ALL of those use the cmd_window_* tools "
          "instead, which run in a persistent shell window and let you poll output without blocking or re-running.",
      .params = {{.name = "sessionId", .required = true, .description = "SSH session ID"},
                 {.name = "command", .required = true, .description = "Command to execute"}},
      .handler =
          [&manager](const ToolArgs& args) {
            std::string sessionId = args.string("sessionId");
            std::string command = args.string("command");
            // A missing argument, one that is not a JSON string and an empty one all read as "",
            // so this one test covers them: a sessionId of 7 is refused like an absent one.
            if (sessionId.empty() || command.empty()) return toolError("sessionId and command are required");
            ssh::McpCommandResult r = manager.ExecuteCommandMCP(sessionId, command);
            // A non-zero exit code is not a tool failure: with no r.error and exitCode 2, the
            // agent gets an ordinary result that begins with "exit_code: 2".
            if (r.error) return toolError(r.error->message());
            std::string text = fmt::format("exit_code: {}\nstdout:\n{}", r.exitCode, r.out);
            if (!r.err.empty()) text += fmt::format("\nstderr:\n{}", r.err);
            return toolText(std::move(text));
          },
  });
}

}  // namespace keldaro::mcp

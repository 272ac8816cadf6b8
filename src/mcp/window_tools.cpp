/*
 * Registers the tools for persistent shell windows and for the terminals a human has open. A
 * window is driven in steps: create returns an id, exec sends a command without waiting, read is
 * polled with the last nextOffset until running is false, and delete ends it. Terminals are only
 * listed, read and written here, not created or closed. The handlers check their arguments, pass
 * the call to the window or session manager and put its answer or its error message into the
 * result.
 */
#include "mcp/tools.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "ssh/records_json.h"
#include "utils/decimal.h"

namespace keldaro::mcp {
namespace {

using nlohmann::ordered_json;

// A window read forgives a bad offset: text that is no number reads everything held, a number
// beyond int64 is clamped (and so reads nothing or everything).
int64_t lenientOffset(const ToolArgs& args) {
  // Only the value is used and the parse error is ignored. The offset has to arrive as a JSON
  // string: "120" is parsed, while the number 120 reads as "" and is handled like an omitted
  // offset.
  return utils::parseDecimal(args.string("fromOffset")).value;
}

}  // namespace

// The handlers keep no state between calls: each captures just the manager reference, so calls
// that run at once on different request threads share nothing but that manager.
void registerCmdWindowTools(ToolTable& tools, ssh::CmdWindowManager& windows) {
  tools.add({
      .name = "cmd_window_create",
      .description =
          "Create a persistent interactive shell window (like screen) on an SSH session. The window keeps its shell "
          "state (cwd, env vars, background jobs) across commands. Returns a windowId. The window is "
          "auto-destroyed after 30 minutes of inactivity, or when Keldaro exits. Use this instead of ssh_exec for "
          "long-running, interactive, stateful, or run-once commands.",
      .params = {{.name = "sessionId", .required = true, .description = "SSH session ID (from ssh_list_sessions)"}},
      .handler =
          [&windows](const ToolArgs& args) {
            std::string sessionId = args.string("sessionId");
            if (sessionId.empty()) return toolError("sessionId is required");
            // The id is made by the manager and is the only link to the new window; the later
            // tools take it as windowId, so it has to be in the answer.
            auto id = windows.CreateWindow(sessionId);
            if (!id) return toolError(id.error().message());
            return toolText(fmt::format(
                "Window created: windowId={}. Use cmd_window_exec to run commands and cmd_window_read to view output.",
                *id));
          },
  });

  tools.add({
      .name = "cmd_window_exec",
      .description =
          "Send a command to a persistent shell window ASYNCHRONOUSLY. This returns IMMEDIATELY without waiting for "
          "the command to finish. You MUST then call cmd_window_read to fetch output and check the "
          "'running'/'exitCode' fields to know whether the command has completed. IMPORTANT: do NOT call "
          "cmd_window_exec again with the same command while it is still running - that would run it twice. Never "
          "send commands while takeover=true: a human has control. The window preserves shell state, so "
          "cd/export/source persist for subsequent commands.",
      .params = {{.name = "windowId", .required = true, .description = "Window ID from cmd_window_create"},
                 {.name = "command", .required = true, .description = "Command to send to the shell"}},
      .handler =
          [&windows](const ToolArgs& args) {
            std::string windowId = args.string("windowId");
            std::string command = args.string("command");
            // An empty command is refused here, unlike an empty input in terminal_write, so a bare
            // Enter cannot be sent as "". The text is passed on exactly as given, with no
            // trimming.
            if (windowId.empty() || command.empty()) return toolError("windowId and command are required");
            if (auto r = windows.Exec(windowId, command); !r) return toolError(r.error().message());
            // Success means only that the manager accepted the command. Its output and exit code
            // are not known yet, so the text repeats the window id and names the call that fetches
            // them.
            return toolText(fmt::format(
                "Command sent to {} (async). Call cmd_window_read with windowId={} to view output and check "
                "completion.",
                windowId, windowId));
          },
  });

  tools.add({
      .name = "cmd_window_read",
      .description =
          "Read output from a persistent shell window. Returns new output since fromOffset, the new offset "
          "(nextOffset), whether a command is still running, and the last command's exit code. Poll this after "
          "cmd_window_exec until running=false to know the command finished. Pass nextOffset back as fromOffset to "
          "read only newly produced output incrementally.",
      .params = {{.name = "windowId", .required = true, .description = "Window ID"},
                 {.name = "fromOffset",
                  .description = "Byte offset to read from (use the nextOffset returned by a previous call; omit or 0 "
                                 "to read all buffered output)"}},
      .handler =
          [&windows](const ToolArgs& args) {
            std::string windowId = args.string("windowId");
            if (windowId.empty()) return toolError("windowId is required");
            // One call returns the output, the next offset and the running and takeover states
            // together, so the answer describes a single read. Asking for takeover separately
            // could pair this output with a state that has since changed.
            auto read = windows.ReadWithTakeover(windowId, lenientOffset(args));
            if (!read) return toolError(read.error().message());
            // Built here, so the keys are alphabetical.
            ordered_json j{{"aiWriteAllowed", !read->takeover},
                           {"exitCode", read->exitCode ? ordered_json(*read->exitCode) : ordered_json(nullptr)},
                           {"nextOffset", read->nextOffset}};
            // ordered_json keeps insertion order, so each key must be added at its alphabetical
            // place: "notice" falls between "nextOffset" and "output", and is left out when no
            // human holds the window. "exitCode", in contrast, is always present and is null when
            // the manager has no code to give. Adding a key at the end would break the order.
            if (read->takeover) j["notice"] = ssh::cmdWindowTakeoverNotice;
            j["output"] = std::move(read->output);
            j["running"] = read->running;
            j["takeover"] = read->takeover;
            // Encoding can change the length of the output: one byte that is not UTF-8, such as
            // 0xFF, becomes the three-byte U+FFFD. Callers therefore have to continue from
            // nextOffset and not from an offset they compute from the length of the text they
            // received.
            return toolJson(j);
          },
  });

  tools.add({
      .name = "cmd_window_list",
      .description = "List all active persistent shell windows with their status (id, sshSessionId, running, "
                     "exitCode, lastActivity, output byte count).",
      .params = {},
      .handler =
          [&windows](const ToolArgs&) {
            ordered_json list = ordered_json::array();
            // The fields of each entry and their order come from ssh::toJson, so a change to the
            // listed fields belongs there and not in this handler.
            for (const ssh::CmdWindowInfo& w : windows.ListWindows()) list.push_back(ssh::toJson(w));
            return toolJson(list);
          },
  });

  tools.add({
      .name = "cmd_window_delete",
      .description = "Close and delete a persistent shell window, terminating its shell. NEVER delete a window while "
                     "takeover=true: a human has control. Otherwise call this when done to free resources (idle "
                     "windows are auto-reaped).",
      .params = {{.name = "windowId", .required = true, .description = "Window ID to delete"}},
      .handler =
          [&windows](const ToolArgs& args) {
            std::string windowId = args.string("windowId");
            if (windowId.empty()) return toolError("windowId is required");
            // Never the forced close: a window a human holds stays.
            if (auto r = windows.DeleteWindow(windowId); !r) return toolError(r.error().message());
            // The window is already gone here, so the text uses the id the caller sent.
            return toolText(fmt::format("Window deleted: {}", windowId));
          },
  });
}

// These tools act on terminals that people opened, which the session manager holds, and not on the
// windows of the cmd_window tools. The two kinds of id go to different managers and are not
// interchangeable.
void registerTerminalTools(ToolTable& tools, ssh::SSHManager& manager) {
  tools.add({
      .name = "terminal_list",
      .description = "List active human SSH terminal PTYs. AI input is disabled unless the human explicitly grants "
                     "permission for that terminalId.",
      .params = {},
      .handler =
          [&manager](const ToolArgs&) {
            ordered_json list = ordered_json::array();
            for (const ssh::TerminalInfo& t : manager.ListTerminals()) list.push_back(ssh::toJson(t));
            return toolJson(list);
          },
  });

  tools.add({
      .name = "terminal_read",
      .description = "Observe raw output from an existing human SSH terminal (up to the latest 1MB). Use nextOffset "
                     "for incremental reads; no input permission required.",
      .params = {{.name = "terminalId", .required = true, .description = "Opaque terminal ID from terminal_list"},
                 {.name = "fromOffset", .description = "Byte offset; defaults to 0"}},
      .handler =
          [&manager](const ToolArgs& args) {
            std::string terminalId = args.string("terminalId");
            if (terminalId.empty()) return toolError("terminalId is required");
            // Zero stands for a missing, empty or non-string offset, and reading then starts from
            // the beginning.
            int64_t offset = 0;
            if (std::string text = args.string("fromOffset"); !text.empty()) {
              utils::ParsedDecimal parsed = utils::parseDecimal(text);
              // Stricter than cmd_window_read: "abc" is refused here, where the window tool would
              // read everything held. A JSON number such as 5 does not get this far, since it
              // reads as "" and leaves the offset at 0.
              if (parsed.error != utils::DecimalError::None) return toolError("invalid fromOffset");
              offset = parsed.value;
            }
            auto out = manager.ReadTerminal(terminalId, offset);
            if (!out) return toolError(out.error().message());
            return toolJson(ssh::toJson(*out));
          },
  });

  tools.add({
      .name = "terminal_write",
      .description = "Send raw input into the SAME existing human PTY stdin, ONLY after its human owner explicitly "
                     "grants AI write permission; no extra shell is started. Permission can be revoked at any time.",
      .params = {{.name = "terminalId", .required = true, .description = "Opaque terminal ID from terminal_list"},
                 {.name = "input", .required = true, .description = "Raw input bytes as text; append newline if desired"}},
      .handler =
          [&manager](const ToolArgs& args) {
            std::string terminalId = args.string("terminalId");
            // The empty input is a valid write (of nothing); only a missing or non-string one is refused.
            if (terminalId.empty() || !args.isString("input")) return toolError("terminalId and input are required");
            // Whether the input may go through is decided by the manager at each write, not
            // remembered from an earlier call, and its message is returned unchanged on refusal.
            // No newline is added, so "ls" is only typed, while "ls\n" is also submitted.
            if (auto r = manager.WriteTerminal(terminalId, args.string("input")); !r) {
              return toolError(r.error().message());
            }
            return toolText("Input sent to authorized terminal");
          },
  });
}

}  // namespace keldaro::mcp

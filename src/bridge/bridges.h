#pragma once

#include <memory>
#include <string>

#include "ssh/manager.h"
#include "utils/result.h"

namespace keldaro::http {
class WebSocket;
}  // namespace keldaro::http

// The WebSocket bridges between a browser and a program on a session of an SSHManager. Each
// blocks the calling thread until the remote side and both pumps have ended, and starts at most
// two threads of its own, which it joins before returning. `manager` must outlive the call.
namespace keldaro::bridge {

// A pty on session `sessionId` joined to `ws`: an empty `command` opens a login shell registered
// as a terminal (announced first as {"type":"terminal_session",...}); otherwise `command` runs
// in the pty. Binary frames are keystrokes; a text frame "\x1b[8;rows;cols..." resizes.
[[nodiscard]] Result<void> HandleWebSocket(ssh::SSHManager& manager, const std::string& sessionId,
                                           const std::shared_ptr<http::WebSocket>& ws, const std::string& command);
// A shell in Docker container `container` on the session, in a pty, as HandleWebSocket's
// command form; the shell's failure is the error unless the browser left first.
[[nodiscard]] Result<void> HandleDockerExec(ssh::SSHManager& manager, const std::string& sessionId,
                                            const std::string& container, const std::shared_ptr<http::WebSocket>& ws);
// Runs `command` and sends both output streams as text frames of whole UTF-8 characters (or, in
// the binary form, as binary frames); a client leaving stops the command.
[[nodiscard]] Result<void> StreamCommand(ssh::SSHManager& manager, const std::string& sessionId,
                                         const std::string& command, const std::shared_ptr<http::WebSocket>& ws);
[[nodiscard]] Result<void> StreamCommandBinary(ssh::SSHManager& manager, const std::string& sessionId,
                                               const std::string& command, const std::shared_ptr<http::WebSocket>& ws);

}  // namespace keldaro::bridge

#pragma once

#include <memory>
#include <string>

#include "ssh/manager.h"
#include "utils/result.h"

namespace keldaro::http {
class WebSocket;
}  // namespace keldaro::http

// The WebSocket bridges between a browser and a program on a session of an SSHManager.
namespace keldaro::bridge {

// A pty on session `sessionId` joined to `ws`: an empty `command` opens a login shell registered
// as a terminal (announced first as {"type":"terminal_session",...}); otherwise `command` runs
// in the pty. Binary frames are keystrokes; a text frame "\x1b[8;rows;cols..." resizes.
// Returns once the program runs (or with the error that kept it from starting, the socket then
// left to the caller): from then on the bridge lives with the socket, on the socket's I/O strand
// and the connection's I/O thread, without a thread of its own. It ends when the browser leaves,
// the program ends, the connection goes or the socket is closed (closeNow), and then unregisters
// the terminal, closes the channel and drops the socket (after the output it still holds, unless
// the browser left). `manager` must outlive `ws`. The program ending ends the socket without a
// close frame.

[[nodiscard]] Result<void> HandleWebSocket(ssh::SSHManager& manager, const std::string& sessionId,
                                           const std::shared_ptr<http::WebSocket>& ws, const std::string& command);
// The bridges below block the calling thread until the remote side and both pumps have ended,
// and start at most two threads of their own, which they join before returning. `manager` must
// outlive the call.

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

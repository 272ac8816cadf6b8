#include "bridge/bridges.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/websocket.h"
#include "ssh/exit_status.h"
#include "ssh/shell_quote.h"
#include "ssh/terminals.h"
#include "utils/thread.h"

namespace keldaro::bridge {
namespace {

using ssh::Channel;
using ssh::Connection;
using ssh::SSHClient;
using ssh::Stream;
using ssh::TerminalPTY;

constexpr char kTerm[] = "xterm-256color";
constexpr int kRows = 40, kCols = 80;
constexpr size_t kTerminalRead = 8192;
constexpr size_t kDockerRead = 4096;
constexpr size_t kStreamRead = 4096;

Result<std::shared_ptr<Channel>> openBridgeChannel(ssh::SSHManager& manager, const std::string& sessionId,
                                                   std::shared_ptr<SSHClient>* clientOut = nullptr,
                                                   std::shared_ptr<Connection>* connectionOut = nullptr) {
  auto client = manager.GetClient(sessionId);
  if (!client) return fail("会话不存在", ErrorKind::NotFound);
  auto connection = client->Client();
  if (!connection) return fail("创建SSH Session失败: SSH 连接不可用", ErrorKind::ConnectionGone);
  auto channel = connection->openSession();
  if (!channel) return fail(Error::around("创建SSH Session失败: " + channel.error().message(), channel.error()));
  if (clientOut) *clientOut = client;
  if (connectionOut) *connectionOut = connection;
  return channel;
}

// ESC "[8;" rows ";" columns ..., the xterm window-size request, as {rows, columns}; nullopt
// unless the frame is longer than 5 bytes and both numbers are there.
std::optional<std::pair<int, int>> parseResize(std::string_view frame) {
  if (frame.size() <= 5 || !frame.starts_with("\x1b[8;")) return std::nullopt;
  size_t p = 4;
  // At most 9 digits, so the value fits an int; a longer run leaves a digit where ';' belongs.
  auto number = [&](int& out) {
    size_t begin = p;
    int v = 0;
    while (p < frame.size() && frame[p] >= '0' && frame[p] <= '9' && p - begin < 9) v = v * 10 + (frame[p++] - '0');
    out = v;
    return p > begin;
  };
  int rows = 0, cols = 0;
  if (!number(rows) || p >= frame.size() || frame[p] != ';') return std::nullopt;
  ++p;
  if (!number(cols)) return std::nullopt;
  return std::pair{rows, cols};
}

// How the remote program ended, as the error a bridge returns; nullopt for a clean exit.
std::optional<Error> endStatus(Channel& channel) {
  auto exit = channel.wait();
  if (!exit) return std::move(exit.error());
  if (ssh::exitedCleanly(*exit)) return std::nullopt;
  return Error(ssh::exitFailureText(*exit));
}

}  // namespace

Result<void> HandleWebSocket(ssh::SSHManager& manager, const std::string& sessionId,
                             const std::shared_ptr<http::WebSocket>& ws, const std::string& command) {
  std::shared_ptr<SSHClient> client;
  std::shared_ptr<Connection> connection;
  auto opened = openBridgeChannel(manager, sessionId, &client, &connection);
  if (!opened) return fail(std::move(opened.error()));
  std::shared_ptr<Channel> channel = *opened;
  if (auto r = channel->requestPty(kTerm, kCols, kRows); !r) {
    return fail(Error::around("请求PTY失败: " + r.error().message(), r.error()));
  }
  if (command.empty()) {
    if (auto r = channel->requestShell(); !r) return fail(Error::around("启动Shell失败: " + r.error().message(), r.error()));
  } else if (auto r = channel->exec(command); !r) {
    return fail(Error::around("启动命令失败: " + r.error().message(), r.error()));
  }
  std::shared_ptr<TerminalPTY> terminal;
  if (command.empty()) {
    auto registered = manager.registerTerminal(sessionId, client, connection, channel);
    if (!registered) {
      channel->close();  // the shell must not outlive a terminal nobody can reach
      return fail(Error::around("注册终端失败: " + registered.error().message(), registered.error()));
    }
    terminal = *registered;
    nlohmann::ordered_json first{{"type", "terminal_session"}, {"terminalId", terminal->id}, {"aiWriteAllowed", false}};
    if (auto r = ws->writeText(first.dump()); !r) {
      manager.unregisterTerminal(terminal);
      channel->close();
      return r;
    }
  }

  // Ends when the browser leaves (or the shell refuses input): the terminal goes at once and
  // closing the channel hangs up the remote shell, which also ends the output pump below.
  auto input = utils::startJoiningThread("terminal-input", [&] {
    while (true) {
      auto message = ws->read();
      if (!message) break;
      std::string_view data = message->data;
      if (message->type == http::MessageType::Text && data.starts_with('\x1b')) {
        // Escape sequences reach the shell only in binary frames; a text one may be a resize.
        // A refused resize leaves the old size, which the shell works with.
        if (auto size = parseResize(data)) (void)channel->changeWindowSize(size->second, size->first);
        continue;
      }
      auto written = terminal ? terminal->writeHuman(data) : channel->write(data);
      if (!written) break;
    }
    if (terminal) manager.unregisterTerminal(terminal);
    channel->close();
  });
  if (!input) {
    if (terminal) manager.unregisterTerminal(terminal);
    channel->close();
    ws->closeNow();
    return fail(std::move(input.error()));
  }

  std::vector<char> buf(kTerminalRead);
  while (true) {
    auto n = channel->read(Stream::Stdout, buf);
    if (!n || *n == 0) break;
    std::string_view bytes(buf.data(), *n);
    if (terminal) terminal->appendOutput(bytes);
    if (!ws->writeBinary(bytes)) break;
  }
  if (terminal) manager.unregisterTerminal(terminal);
  channel->close();
  ws->closeNow();  // no close frame: the connection just ends, which stops the input pump
  input->join();
  return {};
}

Result<void> HandleDockerExec(ssh::SSHManager& manager, const std::string& sessionId, const std::string& container,
                              const std::shared_ptr<http::WebSocket>& ws) {
  auto opened = openBridgeChannel(manager, sessionId);
  if (!opened) return fail(std::move(opened.error()));
  std::shared_ptr<Channel> channel = *opened;
  if (auto r = channel->requestPty(kTerm, kCols, kRows); !r) {
    return fail(Error::around("请求PTY失败: " + r.error().message(), r.error()));
  }
  std::string command =
      fmt::format("docker exec -it {} sh -c 'if [ -x /bin/bash ]; then exec /bin/bash; else exec /bin/sh; fi'",
                  ssh::shellQuoteSingle(container));
  if (auto r = channel->exec(command); !r) {
    return fail(Error::around("启动 Docker Shell 失败: " + r.error().message(), r.error()));
  }
  std::atomic<bool> clientLeft{false};
  auto input = utils::startJoiningThread("docker-input", [&] {
    while (true) {
      auto message = ws->read();
      if (!message) {
        clientLeft = true;
        break;
      }
      if (message->type == http::MessageType::Text) {
        if (auto size = parseResize(message->data)) {
          (void)channel->changeWindowSize(size->second, size->first);  // refused: the old size stays
          continue;
        }
      }
      if (!channel->write(message->data)) break;
    }
    channel->close();
  });
  if (!input) {
    channel->close();
    ws->closeNow();
    return fail(std::move(input.error()));
  }
  std::vector<char> buf(kDockerRead);
  while (true) {
    auto n = channel->read(Stream::Stdout, buf);
    if (!n || *n == 0) break;
    if (!ws->writeBinary(std::string_view(buf.data(), *n))) {
      clientLeft = true;
      channel->close();
      break;
    }
  }
  // Before anything here closes the channel or the socket: a remote side that ended has told its
  // status, and a browser that left did so on its own.
  std::optional<Error> status = endStatus(*channel);
  const bool left = clientLeft;
  channel->close();
  ws->closeNow();
  input->join();
  // A browser that left is an expected end, not a failure of the shell.
  if (status && !left) return fail(std::move(*status));
  return {};
}

namespace {

Result<void> streamCommandWithType(ssh::SSHManager& manager, const std::string& sessionId, const std::string& command,
                                   const std::shared_ptr<http::WebSocket>& ws, http::MessageType type) {
  auto opened = openBridgeChannel(manager, sessionId);
  if (!opened) return fail(std::move(opened.error()));
  std::shared_ptr<Channel> channel = *opened;
  (void)channel->requestPty(kTerm, kCols, kRows);  // without one the command still runs
  if (auto r = channel->exec(command); !r) return fail(Error::around("启动命令失败: " + r.error().message(), r.error()));

  std::atomic<bool> clientLeft{false};
  auto pump = [&](Stream stream) {
    http::Utf8FrameWriter text(ws);
    std::vector<char> buf(kStreamRead);
    bool sent = true;
    while (sent) {
      auto n = channel->read(stream, buf);
      if (!n || *n == 0) break;
      std::string_view bytes(buf.data(), *n);
      sent = type == http::MessageType::Text ? text.write(bytes).has_value() : ws->writeBinary(bytes).has_value();
    }
    if (sent && type == http::MessageType::Text) sent = text.flush().has_value();
    if (!sent) {
      // The client has gone: stop the command instead of streaming into nothing.
      clientLeft = true;
      channel->close();
    }
  };
  // Watches only for the client leaving, so that a quiet command is noticed too; what the client
  // sends is ignored.
  auto watcher = utils::startJoiningThread("stream-watcher", [&] {
    while (ws->read()) {
    }
    clientLeft = true;  // or our own close below, which comes after `left` is taken
    channel->close();
  });
  if (!watcher) {
    channel->close();
    ws->closeNow();
    return fail(std::move(watcher.error()));
  }
  auto errors = utils::startJoiningThread("stream-stderr", [&] { pump(Stream::Stderr); });
  if (!errors) {
    channel->close();
    ws->closeNow();
    return fail(std::move(errors.error()));
  }
  pump(Stream::Stdout);
  errors->join();
  std::optional<Error> status = endStatus(*channel);
  const bool left = clientLeft;
  if (!left) ws->close(http::close_code::kNormal, "Command finished");
  ws->closeNow();
  watcher->join();
  channel->close();
  // A client that left is an expected end, not a failure of the command.
  if (status && !left) return fail(std::move(*status));
  return {};
}

}  // namespace

Result<void> StreamCommand(ssh::SSHManager& manager, const std::string& sessionId, const std::string& command,
                           const std::shared_ptr<http::WebSocket>& ws) {
  return streamCommandWithType(manager, sessionId, command, ws, http::MessageType::Text);
}

Result<void> StreamCommandBinary(ssh::SSHManager& manager, const std::string& sessionId, const std::string& command,
                                 const std::shared_ptr<http::WebSocket>& ws) {
  return streamCommandWithType(manager, sessionId, command, ws, http::MessageType::Binary);
}

}  // namespace keldaro::bridge

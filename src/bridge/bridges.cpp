#include "bridge/bridges.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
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

// A pty channel joined to a socket without a thread of its own. Everything runs on the socket's
// strand: its messages (keystrokes and resizes) go straight into the channel's outgoing queue, and
// the channel's activity hook brings the strand back to move output into the socket's outbox.
// Backpressure both ways: input pauses the socket's reading while the channel's queue is full (the
// browser is then held back by TCP); output is taken from the channel only while the outbox has
// room, so a lagging browser leaves it in the channel, whose full queue closes the SSH window.
//
// Lifetime: the socket's handler owns the bridge, and the bridge the socket, the channel and the
// terminal, until an end: the browser leaves or its socket fails (closeNow), the channel ends or
// its connection goes (what is queued is sent, then the socket drops), or the server closes the
// socket on shutdown (closeNow drops the handler, and the destructor releases the rest). Each
// end unregisters the terminal and closes the channel.
class PtyBridge : public std::enable_shared_from_this<PtyBridge> {
 public:
  PtyBridge(ssh::SSHManager& manager, std::shared_ptr<http::WebSocket> ws, std::shared_ptr<Channel> channel,
            std::shared_ptr<TerminalPTY> terminal)
      : manager_(manager),
        ws_(std::move(ws)),
        channel_(std::move(channel)),
        terminal_(std::move(terminal)),
        waker_(std::make_shared<Waker>()) {}
  ~PtyBridge() { finish(false); }
  PtyBridge(const PtyBridge&) = delete;
  PtyBridge& operator=(const PtyBridge&) = delete;

  // Hands the socket and the channel to the bridge. REQUIRES: called once, before anything else.
  void start() {
    {
      std::lock_guard lock(waker_->mu);
      waker_->ws = ws_.get();
      waker_->bridge = weak_from_this();
    }
    channel_->setActivityHook([waker = waker_] { Waker::wake(waker); });
    // The handler owns the bridge: the cycle ends when the socket drops its handler.
    auto self = shared_from_this();
    ws_->startAsync(http::WebSocketHandler{
        .onMessage = [self](Result<http::WebSocketMessage> message) { return self->onMessage(std::move(message)); },
        .onWritable = [self] { self->onOutputRoom(); },
    });
    Waker::wake(waker_);  // output that came before the hook
  }

 private:
  // Carries the channel's activity to the socket's strand. The hook runs on the connection's I/O
  // thread, where the bridge must never be owned: its last reference would close the channel
  // and maybe free the connection there. So the hook reaches the socket through this, which the
  // bridge disarms before it lets the socket go.
  struct Waker {
    // Guards ws and bridge; held only to post to the socket (whose own lock comes under it).
    std::mutex mu;
    http::WebSocket* ws = nullptr;
    std::weak_ptr<PtyBridge> bridge;
    std::atomic<bool> pending{false};  // a wake is posted and has not started yet

    static void wake(const std::shared_ptr<Waker>& waker) {
      if (waker->pending.exchange(true)) return;
      std::lock_guard lock(waker->mu);
      if (!waker->ws) return;
      waker->ws->post([waker, bridge = waker->bridge] {
        waker->pending = false;  // before looking: activity from now on posts again
        if (auto b = bridge.lock()) b->onChannel();
      });
    }
    void disarm() {
      std::lock_guard lock(mu);
      ws = nullptr;
    }
  };

  // ---- on the socket's strand ----

  bool onMessage(Result<http::WebSocketMessage> message) {
    if (!message) {
      finish(true);  // the browser left, or its socket failed
      return false;
    }
    if (finished_) return false;
    std::string_view data = message->data;
    if (message->type == http::MessageType::Text && data.starts_with('\x1b')) {
      // Escape sequences reach the shell only in binary frames; a text one may be a resize.
      // Reading waits for its answer, so that what is typed next sees the new size. A refused
      // resize leaves the old size, which the shell works with.
      if (auto size = parseResize(data)) {
        resize_ = channel_->changeWindowSizeLater(size->second, size->first);
        return inputMayFlow();
      }
      return true;
    }
    auto written = terminal_ ? terminal_->queueHuman(data) : channel_->enqueue(data);
    if (!written) {
      finish(true);  // the shell refuses input
      return false;
    }
    return inputMayFlow();
  }

  // True iff more input may be read now; otherwise reading stays paused until onChannel() sees
  // the resize answered and room in the channel.
  bool inputMayFlow() {
    if (resize_.valid() && resize_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      (void)resize_.get();
    }
    inputPaused_ = resize_.valid() || !channel_->hasRoom();
    return !inputPaused_;
  }

  void onChannel() {
    if (finished_) return;
    if (inputPaused_ && inputMayFlow()) ws_->resumeReading();
    pumpOutput();
  }

  void onOutputRoom() {
    outputRoom_ = true;
    pumpOutput();
  }

  // Moves output from the channel into the outbox while it has room.
  void pumpOutput() {
    while (!finished_ && outputRoom_) {
      auto chunk = channel_->readAny(ssh::Clock::now());  // never waits
      if (!chunk) {
        if (chunk.error().is(ErrorKind::Timeout)) return;  // nothing yet
        return finish(false);  // closed or the connection went
      }
      if (chunk->ended) return finish(false);
      std::string_view bytes = chunk->data;
      if (terminal_) terminal_->appendOutput(bytes);
      for (size_t at = 0; at < bytes.size(); at += kTerminalRead) {
        auto sent = ws_->send(http::MessageType::Binary, std::string(bytes.substr(at, kTerminalRead)));
        if (!sent) return finish(true);
        outputRoom_ = *sent;
      }
    }
  }

  // The end, once. `now`: the socket is dropped at once; else what is queued goes out first, and
  // the socket then ends without a close frame.
  void finish(bool now) {
    if (finished_) {
      if (now) ws_->closeNow();
      return;
    }
    finished_ = true;
    waker_->disarm();
    channel_->setActivityHook(nullptr);
    if (terminal_) manager_.unregisterTerminal(terminal_);
    channel_->close();  // hangs up the remote shell
    if (now) {
      ws_->closeNow();
    } else {
      ws_->closeAfterSends();
    }
  }

  ssh::SSHManager& manager_;
  const std::shared_ptr<http::WebSocket> ws_;
  const std::shared_ptr<Channel> channel_;
  const std::shared_ptr<TerminalPTY> terminal_;  // null for a command
  const std::shared_ptr<Waker> waker_;
  // Touched on the strand, and by the destructor once nothing else holds the bridge.
  std::future<Result<void>> resize_;  // a window change not yet answered
  bool inputPaused_ = false;
  bool outputRoom_ = true;
  bool finished_ = false;
};

}  // namespace

// Unlike other routes' work, the bridge outlives this call: the handler returns once the terminal
// runs, and the socket, the channel and the terminal live on with the bridge (PtyBridge), which
// holds no thread and releases them at every end.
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
  std::make_shared<PtyBridge>(manager, ws, std::move(channel), std::move(terminal))->start();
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

#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/connection.h"
#include "ssh/ring_buffer.h"
#include "utils/result.h"

namespace keldaro::ssh {

// What the agent tool that lists terminals returns, one per terminal.
struct TerminalInfo {
  std::string terminalId;
  std::string sessionId;
  int64_t bytes = 0;
  bool aiWriteAllowed = false;
};

// What the agent tool that reads a terminal returns.
struct TerminalOutput {
  std::string output;
  int64_t nextOffset = 0;
  bool aiWriteAllowed = false;
};

// One human terminal that agents may observe, and type into once the human allows it. Every
// method may be called from any thread; a closed terminal refuses everything but appendOutput.
class TerminalPTY {
 public:
  TerminalPTY(std::string id, std::string sessionID, std::shared_ptr<Channel> stdinChannel)
      : id(std::move(id)), sessionID(std::move(sessionID)), stdin_(std::move(stdinChannel)) {}

  const std::string id;
  const std::string sessionID;

  // Records output; a closed terminal records nothing more.
  void appendOutput(std::string_view bytes);
  // The human's keystrokes; "terminal closed" once it has ended.
  [[nodiscard]] Result<void> writeHuman(std::string_view bytes);
  // The same without waiting for room in the channel: a caller that must not block checks
  // Channel::hasRoom() afterwards and holds its input back until there is room again.
  [[nodiscard]] Result<void> queueHuman(std::string_view bytes);
  // An agent's keystrokes, refused unless the human allows them.
  [[nodiscard]] Result<void> writeAgent(std::string_view bytes);
  // Ends the terminal for agents: nothing more is recorded, read or written.
  void close();
  TerminalInfo info() const;
  // What was recorded from `offset` on (negative: everything held).
  [[nodiscard]] Result<TerminalOutput> read(int64_t offset) const;
  [[nodiscard]] Result<bool> aiWriteAllowed() const;
  [[nodiscard]] Result<void> setAiWriteAllowed(bool allow);

 private:
  std::shared_ptr<Channel> stdin_;
  // Guards the members below. Under it only stdin_->enqueue, which never waits: waitForRoom comes
  // after releasing it. Order: the table at the top of ssh/session_registry.h.
  mutable std::mutex mu_;
  RingBuffer output_{1 << 20};
  bool allowed_ = false;
  bool closed_ = false;
};

// The human terminals agents may observe, by terminal id. Every method may be called from any
// thread.
class TerminalRegistry {
 public:
  // Registers a new terminal of session `sessionId` typing into `stdinChannel`.
  std::shared_ptr<TerminalPTY> add(const std::string& sessionId, std::shared_ptr<Channel> stdinChannel);
  // Closes `terminal` and forgets it.
  void remove(const std::shared_ptr<TerminalPTY>& terminal);
  // Closes and forgets every terminal of the session; "" means every session.
  void removeSession(const std::string& sessionId);
  [[nodiscard]] Result<std::shared_ptr<TerminalPTY>> find(const std::string& id) const;

  std::vector<TerminalInfo> list() const;
  [[nodiscard]] Result<TerminalOutput> read(const std::string& id, int64_t offset) const;
  [[nodiscard]] Result<bool> permission(const std::string& id) const;
  [[nodiscard]] Result<void> setPermission(const std::string& id, bool allow);
  [[nodiscard]] Result<void> write(const std::string& id, const std::string& text);

 private:
  // Guards terminals_. Order: the table at the top of ssh/session_registry.h.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<TerminalPTY>> terminals_;
};

}  // namespace keldaro::ssh

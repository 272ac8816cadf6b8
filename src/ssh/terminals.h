#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ssh/connection.h"
#include "ssh/ring_buffer.h"
#include "utils/result.h"

namespace keldaro::ssh {

// One human terminal that agents may observe, and type into once the human allows it.
class TerminalPTY {
 public:
  TerminalPTY(std::string id, std::string sessionID, std::shared_ptr<Channel> stdinChannel)
      : id(std::move(id)), sessionID(std::move(sessionID)), stdin_(std::move(stdinChannel)) {}

  const std::string id;
  const std::string sessionID;

  // Records output; a closed terminal records nothing more.
  void appendOutput(std::string_view bytes);
  // The human's keystrokes; "terminal closed" once it has ended.
  Result<void> writeHuman(std::string_view bytes);

 private:
  friend class SSHManager;
  std::shared_ptr<Channel> stdin_;
  std::mutex mu_;
  // Under mu_ (and every write into stdin_ is queued under it):
  RingBuffer output_{1 << 20};
  bool allowed_ = false;
  bool closed_ = false;
};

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

}  // namespace keldaro::ssh

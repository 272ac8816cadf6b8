#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/connection.h"
#include "ssh/manager_fwd.h"
#include "ssh/ring_buffer.h"
#include "ssh/task_group.h"
#include "utils/result.h"

namespace keldaro::ssh {

using SystemClock = std::chrono::system_clock;

inline constexpr auto cmdWindowIdleTimeout = std::chrono::minutes(30);
inline constexpr char cmdWindowTakeoverNotice[] = "人工已接管该窗口；AI 不得输入或删除，仍可读取输出。";

// One window as agents and the front end see it.
struct CmdWindowInfo {
  std::string id;
  std::string sessionId;
  bool running = false;
  std::optional<int> exitCode;
  int64_t lastActivity = 0;  // Unix seconds
  int64_t bytes = 0;
  bool takeover = false;
  bool aiWriteAllowed = false;
  std::string notice;  // left out when empty
};

struct CmdWindowRead {
  std::string output;
  int64_t nextOffset = 0;
  bool running = false;
  std::optional<int> exitCode;
  bool takeover = false;
};

// The whole lines that carry a completion marker, removed from what readers get.
std::string stripSentinels(std::string_view text);

// Finds completion markers in a window's output, also one split across reads: it keeps the last
// 64 bytes seen, so a marker still among them is matched again (to the same effect) next time.
class SentinelScanner {
 public:
  // The exit status of the last marker of command `seq` in `chunk` (with what was kept), if any.
  std::optional<int> scan(std::string_view chunk, int64_t seq);

 private:
  std::string residue_;
};

class CmdWindow;

// The registry of AI command windows: long-lived shells an agent types into without waiting and reads
// by offset; a completion marker after each command tells when it ended and how. A human can take a
// window over. Its locks and their order are in the table of ssh/session_registry.h; writes into a
// shell only queue under a window's lock and wait for room after releasing it.
class CmdWindowManager {
 public:
  explicit CmdWindowManager(SSHManager& owner);
  ~CmdWindowManager();  // stops the reaper; closes what is left
  CmdWindowManager(const CmdWindowManager&) = delete;
  CmdWindowManager& operator=(const CmdWindowManager&) = delete;

  [[nodiscard]] Result<std::string> CreateWindow(const std::string& sessionId);
  [[nodiscard]] Result<void> Exec(const std::string& id, const std::string& command);
  [[nodiscard]] Result<CmdWindowRead> ReadWithTakeover(const std::string& id, int64_t offset);
  [[nodiscard]] Result<void> SetTakeover(const std::string& id, bool takeover);
  [[nodiscard]] Result<void> Input(const std::string& id, const std::string& text);
  [[nodiscard]] Result<std::string> Snapshot(const std::string& id);
  std::vector<CmdWindowInfo> ListWindows();
  [[nodiscard]] Result<void> DeleteWindow(const std::string& id) { return deleteWindow(id, false); }
  [[nodiscard]] Result<void> CloseWindow(const std::string& id) { return deleteWindow(id, true); }
  void CloseAllWindows();

  // Removes windows that ended or stood idle for longer than cmdWindowIdleTimeout at `now`.
  void reapIdle(SystemClock::time_point now);
  // Runs reapIdle every `period` until the registry is destroyed.
  [[nodiscard]] Result<void> startReaper(std::chrono::milliseconds period = std::chrono::seconds(60));

 private:
  [[nodiscard]] Result<std::shared_ptr<CmdWindow>> get(const std::string& id);
  [[nodiscard]] Result<void> deleteWindow(const std::string& id, bool force);

  SSHManager& sshMgr_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<CmdWindow>> windows_;  // under mu_
  uint64_t nextID_ = 0;                                        // under mu_

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  TaskGroup tasks_;  // the reaper and one output pump per window
};

}  // namespace keldaro::ssh

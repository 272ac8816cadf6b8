/*
 * Runs long-lived shells on SSH channels, each with a pump task that copies output into a buffer
 * and looks for completion markers. Exec queues a command plus a printf of a numbered marker and
 * does not wait for the command to end; the pump later meets that marker and records the exit
 * status for readers. The registry's mu_ is taken before a window's own mu, not after it. Removal
 * marks a window closed before its shell is ended.
 */
#include "ssh/cmd_window.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "ssh/manager.h"

namespace keldaro::ssh {
namespace {

constexpr size_t kReadChunk = 8192;
// Enough for a whole marker: command 1234567890 with status 127 takes 12 + 10 + 1 + 3 + 2 = 28
// bytes, so trimming does not cut the start off one still arriving.
constexpr size_t kMarkerResidue = 64;

// Latin-1, so that a marker line with stray bytes around it is still recognised.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}
const RE2& sentinelPattern() {
  // Both numbers must be digits, so the terminal's echo of the typed printf, which still reads
  // __KELD_DONE_3_%d__, does not end command 3.
  static const RE2 re(R"(__KELD_DONE_(\d+)_(\d+)__)", latin1());
  return re;
}
const RE2& sentinelLinePattern() {
  // Asks for no digits, so the echoed printf line is removed as well as the marker itself.
  static const RE2 re(R"((?m)^.*__KELD_DONE_.*\r?\n?)", latin1());
  return re;
}

int64_t unixSeconds(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A marker number too large for an int reads as 0.
int markerNumber(std::string_view digits) {
  long long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return 0;
  }
  return static_cast<int>(v);
}

}  // namespace

std::string stripSentinels(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, sentinelLinePattern(), "");
  return out;
}

std::optional<int> SentinelScanner::scan(std::string_view chunk, int64_t seq) {
  // With seq 3, a read ending in "__KELD_DONE_3_" matches nothing but stays here; the next read,
  // "0__", completes the marker and gives status 0.
  residue_.append(chunk);
  std::optional<int> status;
  re2::StringPiece input(residue_);
  re2::StringPiece seqText, statusText;
  while (RE2::FindAndConsume(&input, sentinelPattern(), &seqText, &statusText)) {
    // A later match in the same scan overwrites an earlier one; older commands' markers are ignored.
    if (markerNumber({seqText.data(), seqText.size()}) == seq) status = markerNumber({statusText.data(), statusText.size()});
  }
  // Trimmed only after the loop, since input and the matched texts point into residue_.
  if (residue_.size() > kMarkerResidue) residue_.erase(0, residue_.size() - kMarkerResidue);
  return status;
}

// Held by shared_ptr in the registry, the pump task and calls in progress, so a window erased from
// the map lives until the last of them lets go.
class CmdWindow {
 public:
  CmdWindow(std::string id, std::string sessionId, std::shared_ptr<Channel> channel)
      : ID(std::move(id)), SessionID(std::move(sessionId)), channel_(std::move(channel)) {}

  const std::string ID;
  const std::string SessionID;

  std::mutex mu;
  // Under mu:
  RingBuffer buf{1 << 20};
  SystemClock::time_point lastActivity = SystemClock::now();
  bool running = false;
  std::optional<int> lastExitCode;
  int64_t seq = 0;
  SentinelScanner scanner;
  bool closed = false;
  bool takeover = false;

  Channel& channel() { return *channel_; }
  std::shared_ptr<Channel> channelRef() { return channel_; }

  // Under mu.
  void scanSentinel(std::string_view chunk) {
    if (auto status = scanner.scan(chunk, seq)) {
      running = false;
      lastExitCode = *status;
    }
  }

  // Reads outside mu, so a silent shell does not hold up other calls. Bytes are stored and scanned
  // under one lock: whoever sees a marker's result finds the output before it already in buf.
  void readLoop() {
    std::vector<char> chunk(kReadChunk);
    while (true) {
      auto n = channel_->read(Stream::Stdout, chunk);
      if (!n || *n == 0) break;
      std::lock_guard lock(mu);
      std::string_view bytes(chunk.data(), *n);
      buf.Write(bytes);
      lastActivity = SystemClock::now();
      scanSentinel(bytes);
    }
    std::lock_guard lock(mu);
    // A shell can end before its marker, as after the command "exit 3"; running then clears while
    // lastExitCode stays empty.
    running = false;
    closed = true;
  }

  // Shutdown of one window: "exit" to the shell, then the channel closed, outside the lock.
  void close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
    }
    sayExitAndClose();
  }

  void sayExitAndClose() {
    (void)channel_->enqueue("exit\n");  // a shell that cannot take it ends with the close all the same
    channel_->closeAfterWrites();
  }

 private:
  std::shared_ptr<Channel> channel_;
};

CmdWindowManager::CmdWindowManager(SSHManager& owner) : sshMgr_(owner) {}

// The windows are closed before the join because their pumps wait in read until the channel ends.
// Setting stopping_ under stopMu_ keeps the reaper from missing the wake-up.
CmdWindowManager::~CmdWindowManager() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  CloseAllWindows();
  tasks_.joinAll();
}

Result<void> CmdWindowManager::startReaper(std::chrono::milliseconds period) {
  return tasks_.spawn("cmd-window-reaper", [this, period] {
    std::unique_lock lock(stopMu_);
    while (!stopCv_.wait_for(lock, period, [&] { return stopping_; })) {
      lock.unlock();
      reapIdle(SystemClock::now());
      lock.lock();
    }
  });
}

Result<std::string> CmdWindowManager::CreateWindow(const std::string& sessionId) {
  auto client = sshMgr_.GetClient(sessionId);
  if (!client) return fail(fmt::format("ssh session not found: {}", sessionId), ErrorKind::NotFound);
  auto connection = client->Client();
  if (!connection) return fail("创建 SSH Session 失败: SSH 连接不可用", ErrorKind::ConnectionGone);
  auto channel = connection->openSession();
  if (!channel) return fail(Error::around("创建 SSH Session 失败: " + channel.error().message(), channel.error()));
  if (auto r = (*channel)->requestPty("xterm-256color", 120, 40); !r) {
    (*channel)->close();
    return fail(Error::around("请求 PTY 失败: " + r.error().message(), r.error()));
  }
  if (auto r = (*channel)->requestShell(); !r) {
    (*channel)->close();
    return fail(Error::around("启动 Shell 失败: " + r.error().message(), r.error()));
  }
  std::shared_ptr<CmdWindow> window;
  {
    std::unique_lock lock(mu_);
    std::string id = fmt::format("cw_{}", nextID_++);
    window = std::make_shared<CmdWindow>(id, sessionId, *channel);
    windows_.emplace(id, window);
  }
  if (auto r = tasks_.spawn("cmd-window", [window] { window->readLoop(); }); !r) {
    (void)deleteWindow(window->ID, true);  // a window nobody reads would fill up and stall
    return fail(Error::around("创建 SSH Session 失败: " + r.error().message(), r.error()));
  }
  return window->ID;
}

// mu_ is released on return, so the window may be removed before the caller locks it; hence the
// closed tests in Exec, SetTakeover and Input.
Result<std::shared_ptr<CmdWindow>> CmdWindowManager::get(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = windows_.find(id);
  if (it == windows_.end()) return fail(fmt::format("window not found: {}", id), ErrorKind::NotFound);
  return it->second;
}

Result<void> CmdWindowManager::Exec(const std::string& id, const std::string& command) {
  auto w = get(id);
  if (!w) return fail(std::move(w.error()));
  CmdWindow& window = **w;
  {
    std::lock_guard lock(window.mu);
    if (window.closed) return fail(fmt::format("window closed: {}", id), ErrorKind::Closed);
    if (window.takeover) return fail(cmdWindowTakeoverNotice);
    // The scanner may still hold the previous marker; with seq now 5, __KELD_DONE_4_0__ no longer
    // counts. If command 4 is still running, the window stays busy until 5 ends.
    ++window.seq;
    window.running = true;
    window.lastExitCode.reset();
    window.lastActivity = SystemClock::now();
    // For "ls" as command 3, a status of 2 makes the shell print __KELD_DONE_3_2__. The line break
    // printed first gives the marker its own line; without it, output lacking a final newline
    // would share that line and be stripped too.
    std::string text = fmt::format("{}\nprintf '\\n__KELD_DONE_{}_%d__\\n' \"$?\"\n", command, window.seq);
    // Queued in one piece under the lock, so commands of one window never interleave.
    if (auto r = window.channel().enqueue(text); !r) {
      window.running = false;
      return fail(std::move(r.error()));
    }
  }
  // A shell that stopped reading holds us here, not while the window is locked.
  if (auto r = window.channel().waitForRoom(); !r) {
    // The command never reached the shell whole: it cannot finish, so the window is not busy.
    std::lock_guard lock(window.mu);
    window.running = false;
    return fail(std::move(r.error()));
  }
  return {};
}

Result<CmdWindowRead> CmdWindowManager::ReadWithTakeover(const std::string& id, int64_t offset) {
  auto w = get(id);
  if (!w) return fail(std::move(w.error()));
  CmdWindow& window = **w;
  std::lock_guard lock(window.mu);
  // next is a position in the raw output, marker lines included, so readers must continue from it,
  // not from the length of the text they got.
  auto slice = window.buf.readFrom(offset);
  return CmdWindowRead{stripSentinels(slice.bytes), slice.next, window.running, window.lastExitCode, window.takeover};
}

Result<std::string> CmdWindowManager::Snapshot(const std::string& id) {
  auto r = ReadWithTakeover(id, 0);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->output);
}

Result<void> CmdWindowManager::SetTakeover(const std::string& id, bool takeover) {
  auto w = get(id);
  if (!w) return fail(std::move(w.error()));
  CmdWindow& window = **w;
  std::lock_guard lock(window.mu);
  if (window.closed) return fail(fmt::format("window closed: {}", id), ErrorKind::Closed);
  // Exec tests this under the same lock, so no command is queued after the switch; those queued
  // earlier still run.
  window.takeover = takeover;
  window.lastActivity = SystemClock::now();
  return {};
}

Result<void> CmdWindowManager::Input(const std::string& id, const std::string& text) {
  auto w = get(id);
  if (!w) return fail(std::move(w.error()));
  CmdWindow& window = **w;
  {
    std::lock_guard lock(window.mu);
    // The reverse of Exec's test, so agent and human cannot both type. The text gets no marker,
    // and seq and running stay as they are.
    if (window.closed || !window.takeover) {
      return fail(fmt::format("window not taken over or closed: {}", id), ErrorKind::InvalidArgument);
    }
    if (auto r = window.channel().enqueue(text); !r) return fail(std::move(r.error()));
    window.lastActivity = SystemClock::now();
  }
  return window.channel().waitForRoom();
}

std::vector<CmdWindowInfo> CmdWindowManager::ListWindows() {
  std::shared_lock lock(mu_);
  std::vector<CmdWindowInfo> out;
  out.reserve(windows_.size());
  for (const auto& [id, w] : windows_) {
    std::lock_guard wlock(w->mu);
    out.push_back(CmdWindowInfo{
        .id = w->ID,
        .sessionId = w->SessionID,
        .running = w->running,
        .exitCode = w->lastExitCode,
        .lastActivity = unixSeconds(w->lastActivity),
        .bytes = w->buf.total(),
        .takeover = w->takeover,
        .aiWriteAllowed = !w->takeover && !w->closed,
        .notice = w->takeover ? cmdWindowTakeoverNotice : "",
    });
  }
  return out;
}

Result<void> CmdWindowManager::deleteWindow(const std::string& id, bool force) {
  std::shared_ptr<CmdWindow> window;
  {
    std::unique_lock lock(mu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return fail(fmt::format("window not found: {}", id), ErrorKind::NotFound);
    window = it->second;
    // Held from the takeover test to the erase, so a human cannot take over in between.
    std::lock_guard wlock(window->mu);
    if (window->takeover && !force) return fail(cmdWindowTakeoverNotice);
    window->closed = true;
    windows_.erase(it);
  }
  // Not close(): closed is already set, so that would return without ending the shell.
  window->sayExitAndClose();
  return {};
}

void CmdWindowManager::CloseAllWindows() {
  std::map<std::string, std::shared_ptr<CmdWindow>> all;
  {
    std::unique_lock lock(mu_);
    all.swap(windows_);
  }
  for (auto& [id, w] : all) w->close();
}

void CmdWindowManager::reapIdle(SystemClock::time_point now) {
  std::vector<std::string> doomed;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, w] : windows_) {
      std::lock_guard wlock(w->mu);
      if (w->closed || now - w->lastActivity > cmdWindowIdleTimeout) doomed.push_back(id);
    }
  }
  // Done after the scan because deleteWindow locks mu_ exclusively and would deadlock under the
  // shared lock. Taken-over windows go too; one idle for exactly 30 minutes stays.
  for (const auto& id : doomed) (void)deleteWindow(id, true);  // one closed meanwhile is gone already
}

}  // namespace keldaro::ssh

// The pty bridges between a browser's WebSocket and a remote shell (HandleWebSocket,
// HandleDockerExec) and the terminal registry agents use, against a real sshd.
#include "bridge/bridges.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/websocket.h"
#include "support/connected_manager.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/process_counts.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "support/ws_route_harness.h"

namespace keldaro::bridge {
namespace {

using namespace ssh;

using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

// One browser tab: the socket and every byte of terminal output it has received.
struct Tab {
  test::WsClient ws;
  std::string out;       // binary frames, joined
  size_t maxFrame = 0;   // the largest binary frame
  int textFrames = 0;    // text frames after the announcement
  bool ended = false;    // the connection is over
};

// Typed at a prompt: starts `cat -v` with echo off. Once kQuietCatStarted has come, whatever
// reaches the shell shows exactly once, as cat prints it.
constexpr char kQuietCat[] = "stty -echo; echo C$((2+5)); cat -v\n";
constexpr char kQuietCatStarted[] = "C7\r\n";

class BridgeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The bridges end with their sessions; the route threads must be done before the manager goes.
    if (env_) (void)env_->manager().CloseAll();
  }

  void start(test::ConnectedManager::Options options = {}) {
    options.auth = test::ConnectedManager::Auth::KeyFile;
    env_ = test::ConnectedManager::start(std::move(options));
    ASSERT_TRUE(env_);
  }
  SSHManager& manager() { return env_->manager(); }
  const std::string& session() const { return env_->session(); }

  // A pty bridge (HandleWebSocket) on `sessionId` (empty: the first session): a shell, or
  // `command` when there is one.
  test::WsRouteHarness::Call terminal(std::string command = "", std::string sessionId = "") {
    return [this, command = std::move(command), sessionId = std::move(sessionId)](const auto& ws) {
      return HandleWebSocket(manager(), sessionId.empty() ? session() : sessionId, ws, command);
    };
  }
  test::WsRouteHarness::Call dockerExec(std::string container) {
    return [this, container = std::move(container)](const auto& ws) {
      return HandleDockerExec(manager(), env_->session(), container, ws);
    };
  }
  void open(Tab& tab, test::WsRouteHarness::Call call) {
    ASSERT_TRUE(routes_.open(tab.ws, std::move(call))) << tab.ws.status();
  }

  // Reads the first frame, which must announce a new terminal, and returns its identifier.
  std::string announcement(Tab& tab) {
    std::optional<test::WsClient::Message> first;
    routes_.withDeadline(10s, [&] { first = tab.ws.read(); });
    if (!first) {
      ADD_FAILURE() << "no first frame";
      return "";
    }
    EXPECT_TRUE(first->text);
    static const std::regex kShape(R"re(\{"type":"terminal_session","terminalId":"([0-9a-f]{32})","aiWriteAllowed":false\})re");
    std::smatch m;
    if (!std::regex_match(first->data, m, kShape)) {
      ADD_FAILURE() << "announcement: " << first->data;
      return "";
    }
    return m[1];
  }

  // Reads frames until `done` holds; false when the connection ended first or 20 s passed.
  bool readUntil(Tab& tab, const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    routes_.withDeadline(limit, [&] {
      while (!done() && !tab.ended) {
        auto m = tab.ws.read();
        if (!m) {
          tab.ended = true;
        } else if (m->text) {
          ++tab.textFrames;
        } else {
          tab.out += m->data;
          tab.maxFrame = std::max(tab.maxFrame, m->data.size());
        }
      }
    });
    return done();
  }
  // Waits for `needle` in the output after `from`.
  bool waitFor(Tab& tab, std::string_view needle, size_t from = 0) {
    bool found = readUntil(tab, [&] { return tab.out.find(needle, from) != std::string::npos; });
    if (!found) ADD_FAILURE() << "no " << needle << " in: " << tab.out.substr(from);
    return found;
  }
  // Types `line` and waits for the shell's next prompt after `marker`: the prompt is set to "<p>"
  // by usePrompt(), so the shell is idle once the output ends with it.
  bool run(Tab& tab, const std::string& line, std::string_view marker) {
    size_t from = tab.out.size();
    if (!tab.ws.send(line + "\n")) return false;
    bool ok = readUntil(tab, [&] {
      size_t at = tab.out.find(marker, from);
      return at != std::string::npos && tab.out.ends_with("<p>") && tab.out.size() - 3 >= at + marker.size();
    });
    if (!ok) ADD_FAILURE() << "no " << marker << " and prompt in: " << tab.out.substr(from);
    return ok;
  }
  bool usePrompt(Tab& tab) { return run(tab, "PS1='<''p>'", ""); }
  bool readToEnd(Tab& tab) {
    return readUntil(tab, [&] { return tab.ended; });
  }

  // The `n`th result a bridge returned (0-based, in the order they returned).
  std::optional<Result<void>> result(size_t n) { return routes_.result(n); }

  bool remoteRuns(const std::string& pattern) const {
    return test::runCommand({"pgrep", "-u", env_->server().user(), "-f", pattern}) == 0;
  }
  Result<TerminalOutput> readTerminal(const std::string& id, int64_t offset = 0) {
    return manager().ReadTerminal(id, offset);
  }
  std::optional<TerminalInfo> listed(const std::string& id) {
    for (auto& t : manager().ListTerminals()) {
      if (t.terminalId == id) return t;
    }
    return std::nullopt;
  }

  test::LogCapture log_;  // first, so that it outlives every thread that logs
  std::unique_ptr<test::ConnectedManager> env_;
  test::WsRouteHarness routes_;  // last: its route threads use everything above
};

TEST_F(BridgeTest, ShellAnnouncesItsTerminalFirstAndEndsWithoutACloseFrameOnExit) {
  start();
  Tab tab;
  open(tab, terminal());
  std::string id = announcement(tab);
  ASSERT_FALSE(id.empty());
  auto info = listed(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sessionId, session());
  EXPECT_FALSE(info->aiWriteAllowed);

  ASSERT_TRUE(usePrompt(tab));
  ASSERT_TRUE(run(tab, R"sh(printf '%s|%s|%s\n' "$TERM" "$(stty size)" $((6*7)))sh", "xterm-256color|40 80|42\r\n"));
  // Every frame went through the ring first.
  auto ring = readTerminal(id);
  ASSERT_TRUE(ring) << ring.error().message();
  EXPECT_EQ(ring->output, tab.out);
  EXPECT_EQ(ring->nextOffset, static_cast<int64_t>(tab.out.size()));
  EXPECT_EQ(listed(id)->bytes, static_cast<int64_t>(tab.out.size()));

  ASSERT_TRUE(tab.ws.send("exit\n"));
  ASSERT_TRUE(readToEnd(tab));
  EXPECT_FALSE(tab.ws.closeCode()) << "a close frame came: " << *tab.ws.closeCode();
  EXPECT_EQ(tab.textFrames, 0);
  auto r = result(0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().message();
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(readTerminal(id).error().message(), "terminal not found: " + id);
}

TEST_F(BridgeTest, CommandRunsInAPtyWithoutATerminal) {
  start();
  Tab tab;
  open(tab, terminal(R"sh(printf '%s|%s\n' "$TERM" "$(stty size)"; read x; echo "got<$x>"; exit 3)sh"));
  ASSERT_TRUE(waitFor(tab, "xterm-256color|40 80\r\n"));
  // Nothing was announced and nothing registered, though the command waits for input.
  EXPECT_EQ(tab.textFrames, 0);
  EXPECT_TRUE(tab.out.starts_with("xterm-256color")) << tab.out;
  EXPECT_TRUE(manager().ListTerminals().empty());
  ASSERT_TRUE(tab.ws.send("hi\n"));
  ASSERT_TRUE(waitFor(tab, "got<hi>"));
  ASSERT_TRUE(readToEnd(tab));
  EXPECT_FALSE(tab.ws.closeCode());
  auto r = result(0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().message();
}

TEST_F(BridgeTest, TextFramesStartingWithEscapeResizeThePtyOrAreDropped) {
  start();
  Tab tab;
  open(tab, terminal());
  ASSERT_FALSE(announcement(tab).empty());
  ASSERT_TRUE(usePrompt(tab));
  struct Case {
    const char* frame;
    const char* size;  // what `stty size` shows afterwards
  } const cases[] = {
      {"\x1b[8;50;120t", "50 120"},
      {"\x1b[8;30;100", "30 100"},       // no final letter needed
      {"\x1b[8;5", "30 100"},            // five bytes: too short
      {"\x1b[8;7;", "30 100"},           // no column count
      {"\x1b[8;a;9t", "30 100"},         // not a number
      {"\x1b[9;20;20t", "30 100"},       // another sequence
      {"\x1b[8;1234567890;5t", "30 100"},  // more digits than a size has
      {"\x1b[8;22;33;junk", "22 33"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.frame)));
    ASSERT_TRUE(tab.ws.send(c.frame));
    std::string marker = fmt::format("<{}:{}>", ++round, c.size);
    ASSERT_TRUE(run(tab, fmt::format(R"sh(echo "<{}:$(stty size)>")sh", round), marker));
  }
  // Escape sequences in text frames never reach the shell; in binary frames they do.
  ASSERT_TRUE(tab.ws.send(kQuietCat));
  ASSERT_TRUE(waitFor(tab, kQuietCatStarted));
  size_t from = tab.out.size();
  for (const char* dropped : {"\x1b", "\x1b[A", "\x1b[8;x;1t", "\x1bOQ\r"}) ASSERT_TRUE(tab.ws.send(dropped));
  ASSERT_TRUE(tab.ws.send("\x1b[B", /*text=*/false));
  ASSERT_TRUE(tab.ws.send("|end\n"));
  ASSERT_TRUE(waitFor(tab, "|end\r\n", from));
  EXPECT_EQ(tab.out.substr(from), "^[[B|end\r\n");
}

TEST_F(BridgeTest, ClosingTheSocketEndsTheShellAndItsProgram) {
  start();
  struct Case {
    const char* name;
    bool closeFrame;  // else the TCP connection just drops
  } const cases[] = {{"close frame", true}, {"dropped connection", false}};
  size_t done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tab = std::make_unique<Tab>();
    open(*tab, terminal());
    std::string id = announcement(*tab);
    ASSERT_FALSE(id.empty());
    std::string marker = fmt::format("sleep 123{}", done + 4);
    ASSERT_TRUE(tab->ws.send(marker + "\n"));
    ASSERT_TRUE(test::waitUntil([&] { return remoteRuns(marker); }, 10s));
    if (c.closeFrame) {
      tab->ws.close();
    } else {
      tab.reset();
    }
    EXPECT_TRUE(test::waitUntil([&] { return !listed(id); }));
    auto r = result(done++);
    ASSERT_TRUE(r) << "the bridge did not return";
    EXPECT_TRUE(*r) << r->error().message();
    EXPECT_TRUE(test::waitUntil([&] { return !remoteRuns(marker); }, 10s)) << marker << " survived";
  }
}

TEST_F(BridgeTest, AiWritesNeedTheHumansPermission) {
  start();
  Tab tab;
  open(tab, terminal());
  std::string id = announcement(tab);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(usePrompt(tab));
  const std::string refused = "AI write not authorized for terminal: " + id;
  auto denied = manager().WriteTerminal(id, "echo no\n");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), refused);
  EXPECT_FALSE(*manager().GetTerminalPermission(id));

  ASSERT_TRUE(manager().SetTerminalPermission(id, true));
  EXPECT_TRUE(*manager().GetTerminalPermission(id));
  EXPECT_TRUE(listed(id)->aiWriteAllowed);
  EXPECT_TRUE(readTerminal(id)->aiWriteAllowed);
  // Without a newline the text is typed but not run.
  size_t from = tab.out.size();
  ASSERT_TRUE(manager().WriteTerminal(id, "echo T$((3+4))"));
  ASSERT_TRUE(waitFor(tab, "echo T$((3+4))", from));
  EXPECT_EQ(tab.out.find("T7", from), std::string::npos);
  ASSERT_TRUE(manager().WriteTerminal(id, "\n"));
  ASSERT_TRUE(waitFor(tab, "T7\r\n", from));

  ASSERT_TRUE(manager().SetTerminalPermission(id, false));
  denied = manager().WriteTerminal(id, "echo no\n");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), refused);
  EXPECT_FALSE(listed(id)->aiWriteAllowed);
}

TEST_F(BridgeTest, RingKeepsTheLastMebibyteOfOutput) {
  start();
  Tab tab;
  open(tab, terminal());
  std::string id = announcement(tab);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(usePrompt(tab));
  // 3 MiB without a newline, so the pty passes it unchanged.
  ASSERT_TRUE(run(tab, R"sh(head -c 3145728 /dev/zero | tr '\0' a; echo; echo E$((2*3)))sh", "E6\r\n"));
  ASSERT_GT(tab.out.size(), 3 * kMiB);
  EXPECT_EQ(tab.maxFrame, 8192u);
  const auto total = static_cast<int64_t>(tab.out.size());
  EXPECT_EQ(listed(id)->bytes, total);

  auto all = readTerminal(id, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->nextOffset, total);
  ASSERT_EQ(all->output.size(), kMiB);
  EXPECT_TRUE(all->output == tab.out.substr(tab.out.size() - kMiB));
  struct Case {
    int64_t offset;
    size_t bytes;
  } const cases[] = {{total, 0}, {total + 100, 0}, {total - 10, 10}, {-1, kMiB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto part = readTerminal(id, c.offset);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->nextOffset, total);
    EXPECT_EQ(part->output, tab.out.substr(tab.out.size() - c.bytes));
  }
}

TEST_F(BridgeTest, TwoTerminalsOfOneSessionKeepSeparateState) {
  start();
  Tab a, b;
  open(a, terminal());
  std::string idA = announcement(a);
  open(b, terminal());
  std::string idB = announcement(b);
  ASSERT_FALSE(idA.empty());
  ASSERT_FALSE(idB.empty());
  EXPECT_NE(idA, idB);
  ASSERT_TRUE(manager().SetTerminalPermission(idA, true));
  EXPECT_TRUE(listed(idA)->aiWriteAllowed);
  EXPECT_FALSE(listed(idB)->aiWriteAllowed);
  EXPECT_EQ(listed(idA)->sessionId, session());
  EXPECT_EQ(listed(idB)->sessionId, session());

  ASSERT_TRUE(usePrompt(a));
  ASSERT_TRUE(usePrompt(b));
  ASSERT_TRUE(run(a, "echo A$((40+2))", "A42\r\n"));
  ASSERT_TRUE(run(b, "echo B$((50+5))", "B55\r\n"));
  EXPECT_EQ(readTerminal(idA)->output, a.out);
  EXPECT_EQ(readTerminal(idB)->output, b.out);
  EXPECT_EQ(a.out.find("B55"), std::string::npos);
  EXPECT_EQ(b.out.find("A42"), std::string::npos);
  EXPECT_FALSE(manager().WriteTerminal(idB, "echo no\n"));
  size_t from = a.out.size();
  ASSERT_TRUE(manager().WriteTerminal(idA, "echo W$((1+1))\n"));
  ASSERT_TRUE(waitFor(a, "W2\r\n", from));
}

TEST_F(BridgeTest, RemovingASessionRemovesItsTerminalsOnly) {
  start();
  auto other = env_->connectAnother();
  ASSERT_TRUE(other) << other.error().message();
  Tab a, b;
  open(a, terminal());
  std::string idA = announcement(a);
  open(b, terminal("", (*other)->ID));
  std::string idB = announcement(b);
  ASSERT_FALSE(idA.empty());
  ASSERT_FALSE(idB.empty());
  EXPECT_EQ(listed(idB)->sessionId, (*other)->ID);

  ASSERT_TRUE(manager().Disconnect(session()));
  EXPECT_EQ(readTerminal(idA).error().message(), "terminal not found: " + idA);
  EXPECT_TRUE(listed(idB));
  ASSERT_TRUE(readToEnd(a));
  ASSERT_TRUE(result(0));

  ASSERT_TRUE(manager().CloseAll());
  EXPECT_TRUE(manager().ListTerminals().empty());
  ASSERT_TRUE(readToEnd(b));
  ASSERT_TRUE(result(1));
  // Every operation on an unknown terminal says so.
  const std::string gone = "terminal not found: " + idB;
  EXPECT_EQ(readTerminal(idB).error().message(), gone);
  EXPECT_EQ(manager().GetTerminalPermission(idB).error().message(), gone);
  EXPECT_EQ(manager().SetTerminalPermission(idB, true).error().message(), gone);
  EXPECT_EQ(manager().WriteTerminal(idB, "x").error().message(), gone);
}

TEST_F(BridgeTest, OpenTerminalsHoldNoThreadsOfTheirOwn) {
  constexpr int kTerminals = 40;
  start({.server = {.extraConfig = {"MaxSessions 64"}}});
  {
    // One terminal first, so that the server's pools have started what they keep.
    Tab warm;
    open(warm, terminal());
    ASSERT_FALSE(announcement(warm).empty());
    warm.ws.close();
    ASSERT_TRUE(test::waitUntil([&] { return manager().ListTerminals().empty(); }));
  }
  const int before = test::threadCount();
  std::vector<std::unique_ptr<Tab>> tabs;
  for (int i = 0; i < kTerminals; ++i) {
    tabs.push_back(std::make_unique<Tab>());
    open(*tabs.back(), terminal());
    ASSERT_FALSE(announcement(*tabs.back()).empty()) << "terminal " << i;
  }
  // Every one of them is live: typed into all at once, each answers for itself.
  for (int i = 0; i < kTerminals; ++i) ASSERT_TRUE(tabs[i]->ws.send(fmt::format("echo T$(({}+1000))\n", i)));
  for (int i = 0; i < kTerminals; ++i) ASSERT_TRUE(waitFor(*tabs[i], fmt::format("T{}\r\n", i + 1000)));
  EXPECT_EQ(manager().ListTerminals().size(), static_cast<size_t>(kTerminals));
  // A handler thread of the pool may still be winding down; none is a terminal's.
  EXPECT_LE(test::threadCount(), before + 2) << "threads before: " << before;

  // Half leave, half see their shell end: every terminal goes, and no thread stays behind.
  for (int i = 0; i < kTerminals; ++i) {
    if (i % 2 == 0) {
      tabs[i]->ws.close();
    } else {
      ASSERT_TRUE(tabs[i]->ws.send("exit\n"));
    }
  }
  for (int i = 1; i < kTerminals; i += 2) ASSERT_TRUE(readToEnd(*tabs[i])) << "terminal " << i;
  EXPECT_TRUE(test::waitUntil([&] { return manager().ListTerminals().empty(); }));
  EXPECT_LE(test::threadCount(), before + 2);
}

TEST_F(BridgeTest, RegistrationDuringAReconnectFails) {
  start({.throughRelay = true});
  auto client = env_->client();
  const std::string id = session();
  // The re-dial hangs in its handshake while the old connection still serves channels.
  env_->relay()->setBlackHole(true);
  Result<void> reconnected;
  std::jthread reconnect([&] { reconnected = manager().TryReconnect(id); });
  ASSERT_TRUE(test::waitUntil([&] { return client->reconnecting(); }));

  Tab tab;
  open(tab, terminal());
  auto r = result(0);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "注册终端失败: SSH session no longer active: " + id);
  ASSERT_TRUE(readToEnd(tab));
  EXPECT_EQ(tab.textFrames, 0);
  EXPECT_TRUE(manager().ListTerminals().empty());

  env_->relay()->setBlackHole(false);
  reconnect.join();
  ASSERT_TRUE(reconnected) << reconnected.error().message();
  Tab again;
  open(again, terminal());
  EXPECT_FALSE(announcement(again).empty());
}

// A stand-in for docker on the remote PATH: it prints its arguments one per line and runs the
// last one with sh -c, as `docker exec ... sh -c SCRIPT` would inside the container.
constexpr char kFakeDocker[] = R"(#!/bin/sh
for a in "$@"; do printf '[%s]\n' "$a"; done
shift $(($# - 1))
exec sh -c "$1"
)";

class DockerExecTest : public BridgeTest {
 protected:
  void startWithFakeDocker() {
    auto bin = scripts_.write("bin/docker", kFakeDocker);
    // The remote account must reach it.
    ::chmod(bin.c_str(), 0755);
    ::chmod(bin.parent_path().c_str(), 0755);
    ::chmod(scripts_.path().c_str(), 0755);
    start({.server = {.extraConfig = {fmt::format("SetEnv PATH={}:/usr/bin:/bin", bin.parent_path().string())}}});
  }

  test::TempDir scripts_;
};

TEST_F(DockerExecTest, QuotesTheContainerResizesAndReturnsTheShellStatus) {
  startWithFakeDocker();
  const std::string container = R"sh(it's a "box"; echo pwned $(id))sh";
  Tab tab;
  open(tab, dockerExec(container));
  std::string args = "[exec]\r\n[-it]\r\n[" + container +
                     "]\r\n[sh]\r\n[-c]\r\n[if [ -x /bin/bash ]; then exec /bin/bash; else exec /bin/sh; fi]\r\n";
  ASSERT_TRUE(waitFor(tab, args));
  EXPECT_TRUE(tab.out.starts_with(args)) << tab.out;
  EXPECT_EQ(tab.textFrames, 0);
  EXPECT_TRUE(manager().ListTerminals().empty());
  ASSERT_TRUE(usePrompt(tab));
  ASSERT_TRUE(run(tab, R"sh(echo "$TERM|$(stty size)")sh", "xterm-256color|40 80\r\n"));

  // Only a text frame with both numbers resizes; every other frame is typed.
  ASSERT_TRUE(tab.ws.send(kQuietCat));
  ASSERT_TRUE(waitFor(tab, kQuietCatStarted));
  size_t from = tab.out.size();
  ASSERT_TRUE(tab.ws.send("\x1b[8;7;"));
  ASSERT_TRUE(tab.ws.send("\x1b[A"));
  ASSERT_TRUE(tab.ws.send("\x1b[8;50;120t"));
  ASSERT_TRUE(tab.ws.send("\x1b[B", /*text=*/false));
  ASSERT_TRUE(tab.ws.send("|end\n"));
  ASSERT_TRUE(waitFor(tab, "|end\r\n", from));
  EXPECT_EQ(tab.out.substr(from), "^[[8;7;^[[A^[[B|end\r\n");
  ASSERT_TRUE(tab.ws.send("\x03", false));  // ends cat
  ASSERT_TRUE(run(tab, R"sh(stty echo; echo "<$(stty size)>")sh", "<50 120>"));

  ASSERT_TRUE(run(tab, R"sh(head -c 1000000 /dev/zero | tr '\0' b; echo; echo D$((3*3)))sh", "D9\r\n"));
  EXPECT_EQ(tab.maxFrame, 4096u);

  ASSERT_TRUE(tab.ws.send("exit 1\n"));
  ASSERT_TRUE(readToEnd(tab));
  auto r = result(0);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "Process exited with status 1");
}

TEST_F(DockerExecTest, BrowserLeavingEndsTheShellWithoutAnError) {
  startWithFakeDocker();
  Tab tab;
  open(tab, dockerExec("box"));
  ASSERT_TRUE(waitFor(tab, "[box]"));
  ASSERT_TRUE(tab.ws.send("sleep 4321\n"));
  ASSERT_TRUE(test::waitUntil([&] { return remoteRuns("sleep 4321"); }, 10s));
  tab.ws.close();
  auto r = result(0);
  ASSERT_TRUE(r) << "the bridge did not return";
  EXPECT_TRUE(*r) << r->error().message();
  EXPECT_TRUE(test::waitUntil([&] { return !remoteRuns("sleep 4321"); }, 10s));
}

}  // namespace
}  // namespace keldaro::bridge

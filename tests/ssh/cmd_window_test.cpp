/*
 * Checks how the end of a command in a window is recognised and how windows behave over their
 * life. The scanner and strip tests work on literal strings and need no server. The fixture tests
 * each start their own connected manager, create a window on its session, send text into the shell
 * there and poll until the effect shows, since output arrives asynchronously.
 */
#include "ssh/cmd_window.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ssh/manager.h"
#include "support/connected_manager.h"
#include "support/wait.h"

namespace keldaro::ssh {
namespace {

using namespace std::chrono_literals;

TEST(SentinelScanner, FindsAMarkerCutAtEveryOffset) {
  // The echoed printf line carries the marker with %d in place of a number, so it must not count;
  // only the later marker with 3 does.
  const std::string output = "ls\r\nfile\r\nprintf '\\n__KELD_DONE_7_%d__\\n' \"$?\"\r\n\r\n__KELD_DONE_7_3__\r\n$ ";
  // Cuts 0 and output.size() are included, so an empty first or second chunk is covered too.
  for (size_t cut = 0; cut <= output.size(); ++cut) {
    SCOPED_TRACE(cut);
    SentinelScanner scanner;
    auto first = scanner.scan(output.substr(0, cut), 7);
    auto second = scanner.scan(output.substr(cut), 7);
    // Either call may be the one to complete the marker, depending on the cut; -1 stands for
    // neither.
    EXPECT_EQ(second.value_or(first.value_or(-1)), 3);
  }
}

TEST(SentinelScanner, IgnoresOtherCommandsAndOversizedNumbers) {
  SentinelScanner scanner;
  EXPECT_FALSE(scanner.scan("__KELD_DONE_6_1__\n", 7));
  // Eleven digits do not fit a 32-bit int: the command still counts as finished, with code 0.
  EXPECT_EQ(scanner.scan("__KELD_DONE_7_99999999999__\n", 7), 0);
  // With two markers for the same command in one chunk, the later one wins.
  SentinelScanner last;
  EXPECT_EQ(last.scan("__KELD_DONE_7_1__\n__KELD_DONE_7_2__\n", 7), 2);
}

TEST(StripSentinels, RemovesMarkerLinesOnly) {
  // The echoed printf line goes as well as the marker, but the blank line that printf's leading \n
  // produces stays. A marker at the very end needs no line end to be removed.
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"echo hi\r\nprintf '\\n__KELD_DONE_1_%d__\\n' \"$?\"\r\nhi\r\n\r\n__KELD_DONE_1_0__\r\n$ ",
       "echo hi\r\nhi\r\n\r\n$ "},
      {"a\n__KELD_DONE_2_0__", "a\n"},
      {"\xff\xfe__KELD_DONE_3_1__\xff\nnext", "next"},  // stray bytes on the line
      {"no marker\n", "no marker\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripSentinels(c.in), c.out);
}

class CmdWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = test::ConnectedManager::start();
    ASSERT_TRUE(env_);
    session_ = env_->session();
  }
  // Waits until the window's last command has finished and returns what was read.
  CmdWindowRead finished(const std::string& id) {
    // Starts as an error so that the failure message has something to print.
    Result<CmdWindowRead> r = fail("never read");
    EXPECT_TRUE(test::waitUntil([&] {
      // Offset 0 makes each poll return all output held, so the last read is complete by itself.
      r = windows().ReadWithTakeover(id, 0);
      return r && !r->running && r->exitCode;
    }, 10s)) << (r ? r->output : r.error().message());
    // After a timeout the last good read is still returned, or an empty one, and the caller's own
    // checks go on.
    return r ? *r : CmdWindowRead{};
  }
  CmdWindowManager& windows() { return env_->manager().CmdWindows(); }

  std::unique_ptr<test::ConnectedManager> env_;
  std::string session_;
};

TEST_F(CmdWindowTest, RunsCommandsAndReportsTheirExitCodes) {
  EXPECT_TRUE(windows().ListWindows().empty());
  // The refused call uses up no number: the first real window is still cw_0.
  EXPECT_EQ(windows().CreateWindow("ssh_9").error().message(), "ssh session not found: ssh_9");
  auto id = windows().CreateWindow(session_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "cw_0");
  // The echoed input shows the unevaluated sum, so out-42 can only come from the shell running it.
  // The subshell sets the status to 3 without ending the window's shell.
  ASSERT_TRUE(windows().Exec(*id, "echo out-$((40+2)); (exit 3)"));
  auto r = finished(*id);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.output.find("out-42"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("__KELD_DONE_"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("printf"), std::string::npos) << r.output;
  EXPECT_GT(r.nextOffset, 0);
  // From the end: nothing, the same offset; from far back: everything held.
  auto tail = windows().ReadWithTakeover(*id, r.nextOffset + 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->output, "");
  // Not equality, because the shell may print more, such as its prompt, after the marker.
  EXPECT_GE(tail->nextOffset, r.nextOffset);

  // The same shell takes a second command, and its 0 must replace the earlier 3.
  ASSERT_TRUE(windows().Exec(*id, "true"));
  EXPECT_EQ(finished(*id).exitCode, 0);
  auto list = windows().ListWindows();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].sessionId, session_);
  EXPECT_TRUE(list[0].aiWriteAllowed);
  EXPECT_EQ(list[0].notice, "");

  ASSERT_TRUE(windows().DeleteWindow(*id));
  EXPECT_EQ(windows().Exec(*id, "true").error().message(), "window not found: cw_0");
  auto next = windows().CreateWindow(session_);
  ASSERT_TRUE(next);
  // A deleted window's id is not handed out again.
  EXPECT_EQ(*next, "cw_1");
}

TEST_F(CmdWindowTest, TakeoverKeepsTheAgentOut) {
  auto id = windows().CreateWindow(session_);
  ASSERT_TRUE(id);
  // Input is the human's way in and is refused until takeover is on.
  EXPECT_EQ(windows().Input(*id, "x").error().message(), "window not taken over or closed: " + *id);
  ASSERT_TRUE(windows().SetTakeover(*id, true));
  EXPECT_EQ(windows().Exec(*id, "echo no").error().message(), cmdWindowTakeoverNotice);
  EXPECT_EQ(windows().DeleteWindow(*id).error().message(), cmdWindowTakeoverNotice);
  // Takeover blocks Exec and DeleteWindow, but reading goes on.
  auto read = windows().ReadWithTakeover(*id, 0);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->takeover);
  auto list = windows().ListWindows();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].aiWriteAllowed);
  EXPECT_EQ(list[0].notice, cmdWindowTakeoverNotice);
  // The human's text goes in as typed, without a line end.
  ASSERT_TRUE(windows().Input(*id, "echo hu"));
  // Completes the line begun above; human-2 appears only once the shell has evaluated the joined
  // text.
  ASSERT_TRUE(windows().Input(*id, "man-$((1+1))\n"));
  EXPECT_TRUE(test::waitUntil([&] {
    auto s = windows().Snapshot(*id);
    return s && s->find("human-2") != std::string::npos;
  }));
  // Unlike DeleteWindow, this works while takeover is on.
  ASSERT_TRUE(windows().CloseWindow(*id));
  EXPECT_TRUE(windows().ListWindows().empty());
}

TEST_F(CmdWindowTest, ReaperRemovesIdleAndEndedWindows) {
  auto idle = windows().CreateWindow(session_);
  auto ended = windows().CreateWindow(session_);
  ASSERT_TRUE(idle && ended);
  ASSERT_TRUE(windows().Exec(*ended, "exit"));
  ASSERT_TRUE(test::waitUntil([&] {
    for (const auto& w : windows().ListWindows()) {
      // Nobody has taken over here, so a lost write permission means the shell has ended.
      if (w.id == *ended) return !w.aiWriteAllowed;
    }
    return false;
  }));
  EXPECT_EQ(windows().Exec(*ended, "true").error().message(), "window closed: " + *ended);
  auto snapshot = windows().Snapshot(*ended);
  ASSERT_TRUE(snapshot);  // still readable until reaped

  auto now = SystemClock::now();
  // Passing the time in avoids a real wait. At 29 minutes only the ended window goes; the idle one
  // outlasts it but not 31.
  windows().reapIdle(now + 29min);
  auto left = windows().ListWindows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, *idle);
  windows().reapIdle(now + 31min);
  EXPECT_TRUE(windows().ListWindows().empty());
}

TEST_F(CmdWindowTest, WindowOfADroppedConnectionCloses) {
  auto id = windows().CreateWindow(session_);
  ASSERT_TRUE(id);
  ASSERT_TRUE(env_->manager().Disconnect(session_));
  ASSERT_TRUE(test::waitUntil([&] {
    auto list = windows().ListWindows();
    // The window stays listed after the disconnect, only closed to writing.
    return list.size() == 1 && !list[0].aiWriteAllowed;
  }));
  // No time is added: a closed window is reaped without having to sit idle first.
  windows().reapIdle(SystemClock::now());
  EXPECT_TRUE(windows().ListWindows().empty());
}

}  // namespace
}  // namespace keldaro::ssh

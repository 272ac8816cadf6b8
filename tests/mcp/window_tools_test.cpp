/*
 * Drives the command window and terminal tools against live shells. Commands in a window run in
 * the background, so the tests send one and then poll the read tool until the result shows.
 * HumanTerminal plays the person's side: it opens a shell on a pty, registers it with the manager
 * and feeds its output to the record that terminal_read returns. Takeover and write permission are
 * switched directly on the manager, and the tests check what the tools refuse before and after.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ssh/cmd_window.h"
#include "support/wait.h"
#include "tool_fixture.h"

namespace keldaro::mcp {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class WindowToolsTest : public ToolTest {
 protected:
  // Takes the new id out of the success text, which must match as a whole. A mismatch is recorded
  // as a failure but does not stop the test, so the result is then empty and callers assert on it
  // before using the id.
  std::string create() {
    std::string text = ok("cmd_window_create", {{"sessionId", session()}});
    std::smatch m;
    EXPECT_TRUE(std::regex_match(text, m, std::regex(
        R"(Window created: windowId=(cw_[0-9]+)\. Use cmd_window_exec to run commands and cmd_window_read to view output\.)")))
        << text;
    return m.size() > 1 ? m[1].str() : "";
  }
  // A null offset leaves the key out. The parameter is json rather than a string so that a test
  // can also send a value of the wrong type.
  json read(const std::string& id, json fromOffset = nullptr) {
    json a = {{"windowId", id}};
    if (!fromOffset.is_null()) a["fromOffset"] = fromOffset;
    return json::parse(ok("cmd_window_read", a));
  }
};

TEST_F(WindowToolsTest, ExecAnswersAtOnceAndReadShowsTheCommandsEnd) {
  std::string id = create();
  ASSERT_FALSE(id.empty());
  // The shell has to compute 42, so finding "mark42" proves the command ran; an echo of the
  // command line would show only the expression. The sleep leaves time to catch the window still
  // running, and the subshell sets status 7 without ending the shell that runs the line.
  EXPECT_EQ(ok("cmd_window_exec", {{"windowId", id}, {"command", "sleep 0.5; echo mark$((40+2)); (exit 7)"}}),
            fmt::format("Command sent to {} (async). Call cmd_window_read with windowId={} to view output and check "
                        "completion.",
                        id, id));
  json during = read(id);
  EXPECT_EQ(during["running"], true);
  EXPECT_TRUE(during["exitCode"].is_null());

  json done;
  // The lambda stores its reading in done, so the checks below look at the very answer that ended
  // the wait.
  ASSERT_TRUE(test::waitUntil([&] { return (done = read(id))["running"] == false; }, 10s)) << done.dump();
  EXPECT_EQ(done["exitCode"], 7);
  EXPECT_NE(done["output"].get<std::string>().find("mark42"), std::string::npos);
  EXPECT_EQ(done["aiWriteAllowed"], true);
  EXPECT_FALSE(done.contains("notice"));

  // Offsets: a bad text reads everything, a number past int64 nothing, a JSON number is not read.
  const std::string whole = read(id, "0")["output"];
  // The cases compare the first ten characters, so there must be that many.
  ASSERT_GE(whole.size(), 10u);
  struct Case {
    const char* name;
    json offset;
    bool everything;
  };
  // The largest int64 is 9223372036854775807, with 19 digits; the second case has 20 and lies
  // beyond any output, so nothing comes back.
  const Case cases[] = {
      {"not a number", "abc", true},
      {"past int64", "99999999999999999999", false},
      {"a JSON number", 5, true},
      {"negative", "-5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = read(id, c.offset)["output"];
    if (c.everything) {
      // Only the start is compared, because the window may have printed more since the first read.
      EXPECT_EQ(out.substr(0, 10), whole.substr(0, 10));
    } else {
      EXPECT_EQ(out, "");
    }
  }
  // Reading on from nextOffset returns only newer output, so the earlier mark must not come back.
  // The number is sent as text because a JSON number is ignored here.
  int64_t next = read(id)["nextOffset"];
  json later = read(id, std::to_string(next));
  EXPECT_GE(later["nextOffset"].get<int64_t>(), next);
  EXPECT_EQ(later["output"].get<std::string>().find("mark42"), std::string::npos);
}

TEST_F(WindowToolsTest, ATakenOverWindowRefusesExecAndDeleteButReads) {
  std::string id = create();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(manager().CmdWindows().SetTakeover(id, true));
  const std::string notice = ssh::cmdWindowTakeoverNotice;
  EXPECT_EQ(failure("cmd_window_exec", {{"windowId", id}, {"command", "true"}}), notice);
  EXPECT_EQ(failure("cmd_window_delete", {{"windowId", id}}), notice);

  std::string text = ok("cmd_window_read", {{"windowId", id}});
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and make the
  // order check below meaningless.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  std::string keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "aiWriteAllowed exitCode nextOffset notice output running takeover ");
  EXPECT_EQ(j["aiWriteAllowed"], false);
  EXPECT_EQ(j["takeover"], true);
  EXPECT_EQ(j["notice"], notice);

  auto listed = nlohmann::ordered_json::parse(ok("cmd_window_list", json::object()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["takeover"], true);
  EXPECT_EQ(listed[0]["notice"], notice);

  // Once the takeover is lifted the same delete succeeds, and the id is then unknown to both read
  // and exec.
  ASSERT_TRUE(manager().CmdWindows().SetTakeover(id, false));
  EXPECT_EQ(ok("cmd_window_delete", {{"windowId", id}}), "Window deleted: " + id);
  EXPECT_EQ(failure("cmd_window_read", {{"windowId", id}}), "window not found: " + id);
  EXPECT_EQ(failure("cmd_window_exec", {{"windowId", id}, {"command", "true"}}), "window not found: " + id);
  EXPECT_EQ(ok("cmd_window_list", json::object()), "[]");
  EXPECT_EQ(failure("cmd_window_create", {{"sessionId", "ssh_999"}}), "ssh session not found: ssh_999");
}

// A human terminal as the browser bridge makes one: a shell on a pty, registered on the manager,
// its output recorded by a pump of its own.
class HumanTerminal {
 public:
  // Returns null as soon as one step fails, so the caller has a single thing to assert.
  static std::unique_ptr<HumanTerminal> open(ssh::SSHManager& manager, const std::string& sessionId) {
    auto client = manager.GetClient(sessionId);
    if (!client) return nullptr;
    auto connection = client->Client();
    if (!connection) return nullptr;
    auto channel = connection->openSession();
    if (!channel) return nullptr;
    // The pty must be requested before the shell, or the shell starts without a terminal.
    if (!(*channel)->requestPty("xterm-256color", 80, 40) || !(*channel)->requestShell()) return nullptr;
    auto terminal = manager.registerTerminal(sessionId, client, connection, *channel);
    if (!terminal) return nullptr;
    return std::unique_ptr<HumanTerminal>(new HumanTerminal(manager, *channel, *terminal));
  }
  // The pump must be joined before the members it uses are destroyed, and destroying a thread that
  // is still joinable would end the process.
  ~HumanTerminal() {
    stop_ = true;
    manager_.unregisterTerminal(terminal_);
    channel_->close();  // wakes the pump
    pump_.join();
  }
  const std::string& id() const { return terminal_->id; }

 private:
  HumanTerminal(ssh::SSHManager& manager, std::shared_ptr<ssh::Channel> channel, std::shared_ptr<ssh::TerminalPTY> t)
      : manager_(manager), channel_(std::move(channel)), terminal_(std::move(t)), pump_([this] { run(); }) {}
  void run() {
    while (!stop_) {
      // The short deadline bounds how long a set stop_ can go unnoticed. A timeout only means a
      // quiet shell; any other error, or the end of the channel, finishes the pump.
      auto chunk = channel_->readAny(ssh::Clock::now() + 100ms);
      if (!chunk) {
        if (chunk.error().is(ErrorKind::Timeout)) continue;
        return;
      }
      if (chunk->ended) return;
      terminal_->appendOutput(chunk->data);
    }
  }

  ssh::SSHManager& manager_;
  std::shared_ptr<ssh::Channel> channel_;
  std::shared_ptr<ssh::TerminalPTY> terminal_;
  std::atomic<bool> stop_{false};
  std::thread pump_;  // last: it uses the members above
};

TEST_F(WindowToolsTest, TerminalWritesNeedTheHumansGrant) {
  EXPECT_EQ(ok("terminal_list", json::object()), "[]");
  // Being local to the test body, the terminal is unregistered and its pump joined before TearDown
  // closes the sessions.
  auto term = HumanTerminal::open(manager(), session());
  ASSERT_TRUE(term) << "no terminal could be opened";
  const std::string id = term->id();

  auto listed = nlohmann::ordered_json::parse(ok("terminal_list", json::object()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["terminalId"], id);
  EXPECT_EQ(listed[0]["sessionId"], session());
  EXPECT_EQ(listed[0]["aiWriteAllowed"], false);

  // The pty may echo the typed line, but that shows the expression; "t42x" appears only once the
  // shell has evaluated it.
  const json input = {{"terminalId", id}, {"input", "echo t$((6*7))x\n"}};
  const std::string refused = "AI write not authorized for terminal: " + id;
  EXPECT_EQ(failure("terminal_write", input), refused);

  ASSERT_TRUE(manager().SetTerminalPermission(id, true));
  // Empty input is valid here, unlike input that is missing or not a string.
  EXPECT_EQ(ok("terminal_write", {{"terminalId", id}, {"input", ""}}), "Input sent to authorized terminal");
  EXPECT_EQ(ok("terminal_write", input), "Input sent to authorized terminal");
  json out;
  ASSERT_TRUE(test::waitUntil([&] {
    out = json::parse(ok("terminal_read", {{"terminalId", id}}));
    return out["output"].get<std::string>().find("t42x") != std::string::npos;
  }, 10s)) << out.dump();
  EXPECT_EQ(out["aiWriteAllowed"], true);

  // Permission is checked on each write, so taking it back restores the same refusal.
  ASSERT_TRUE(manager().SetTerminalPermission(id, false));
  EXPECT_EQ(failure("terminal_write", input), refused);

  // Offsets: strict, a negative one reads everything held.
  const std::string whole = json::parse(ok("terminal_read", {{"terminalId", id}, {"fromOffset", "0"}}))["output"];
  ASSERT_GE(whole.size(), 10u);
  const std::string negative = json::parse(ok("terminal_read", {{"terminalId", id}, {"fromOffset", "-5"}}))["output"];
  EXPECT_EQ(negative.substr(0, 10), whole.substr(0, 10));
  // Unlike cmd_window_read, this tool turns bad text into an error instead of reading everything;
  // even a leading space is refused.
  for (const char* bad : {"abc", "99999999999999999999", " 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failure("terminal_read", {{"terminalId", id}, {"fromOffset", bad}}), "invalid fromOffset");
  }
  int64_t next = out["nextOffset"];
  EXPECT_GT(next, 0);
  EXPECT_EQ(failure("terminal_read", {{"terminalId", "0123"}}), "terminal not found: 0123");
}

}  // namespace
}  // namespace keldaro::mcp

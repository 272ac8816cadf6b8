// A command as one operation: open, exec and input together, and the spare channel kept for the
// next command within the server's MaxSessions.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ssh/connection.h"
#include "ssh/run_command.h"
#include "support/dial_options.h"
#include "support/sshd.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::ssh {
namespace {

using test::SshServer;
using namespace std::chrono_literals;

class ExecSessionTest : public ::testing::Test {
 protected:
  bool start(SshServer::Options o = {}) {
    server_ = SshServer::start(std::move(o));
    return server_ != nullptr;
  }
  DialOptions options() { return test::dialOptionsFor(*server_, dir_.path() / "known_hosts"); }
  // Runs `command` through runCommand with the operation timeout for the open.
  static Result<RunOutcome> run(Connection& conn, const std::string& command, std::string_view input = "") {
    return runCommand(conn, command, input, Clock::now() + conn.operationTimeout(), Clock::now() + 20s);
  }

  std::unique_ptr<SshServer> server_;
  test::TempDir dir_;
};

TEST_F(ExecSessionTest, CommandsGetTheirInputOutputAndExitOneAfterAnother) {
  ASSERT_TRUE(start());
  auto conn = Connection::dial(options());
  ASSERT_TRUE(conn) << conn.error().message();
  struct Case {
    const char* command;
    std::string input;
    std::string out, err;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"printf out; printf err >&2; exit 3", "", "out", "err", 3},
      {"cat", "fed through stdin\n", "fed through stdin\n", "", 0},
      {"wc -c", std::string(64 * 1024, 'x'), "65536\n", "", 0},       // travels with the exec
      {"wc -c", std::string(64 * 1024 + 1, 'x'), "65537\n", "", 0},   // fed by a thread
      {"wc -c", std::string(3 << 20, 'x'), "3145728\n", "", 0},       // over many turns and windows
      {"cat", "", "", "", 0},                                         // end of input at once
  };
  // Twice round: the second round runs on spares the first left behind.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.command << " with " << c.input.size() << " bytes, round " << round);
      auto r = run(**conn, c.command, c.input);
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_FALSE(r->failure) << r->failure->message();
      EXPECT_FALSE(r->timedOut);
      EXPECT_EQ(r->out, c.out);
      EXPECT_EQ(r->err, c.err);
      ASSERT_TRUE(r->exit);
      EXPECT_EQ(r->exit->status, c.status);
    }
  }
}

// Through a frozen path a command fails within the operation timeout, at the step it waits on: a
// fresh connection at the open, one with a spare at the exec, since the spare skips the open.
TEST_F(ExecSessionTest, FrozenPathFailsAtTheStepItWaitsOn) {
  ASSERT_TRUE(start());
  auto relay = test::TcpRelay::start(server_->host(), server_->port());
  ASSERT_TRUE(relay);
  struct Case {
    const char* name;
    bool warm;  // one command ran before: a spare is open
    Connection::ExecStep step;
    const char* message;
  };
  const Case cases[] = {
      {"NoSpare", false, Connection::ExecStep::Open, "ssh: channel open timed out: no answer from the server"},
      {"Spare", true, Connection::ExecStep::Exec, "ssh: exec request timed out: no answer from the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay->setFrozen(false);
    DialOptions o = options();
    o.host = relay->host();
    o.port = relay->port();
    o.operationTimeout = 400ms;
    auto conn = Connection::dial(o);
    ASSERT_TRUE(conn) << conn.error().message();
    if (c.warm) {
      // Its open went out before this command's exec, so its answer came first.
      auto r = run(**conn, "true");
      ASSERT_TRUE(r && r->exit) << (r ? "no exit" : r.error().message());
    }
    relay->setFrozen(true);
    Connection::ExecStep step{};
    auto begin = Clock::now();
    auto started = (*conn)->execSession("true", "", Clock::now() + o.operationTimeout, &step);
    auto took = Clock::now() - begin;
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().is(ErrorKind::Timeout)) << started.error().message();
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_EQ(step, c.step);
    EXPECT_LT(took, 5s);
    relay->setFrozen(false);
  }
}

// The spare holds one of the server's sessions. It must never make a channel fail that would open
// without it: an open refused while it is held takes the spare, and no new spare is kept.
TEST_F(ExecSessionTest, SpareNeverTakesASessionACallerNeeds) {
  for (int maxSessions : {1, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << "MaxSessions " << maxSessions);
    ASSERT_TRUE(start({.extraConfig = {"MaxSessions " + std::to_string(maxSessions)}}));
    auto conn = Connection::dial(options());
    ASSERT_TRUE(conn) << conn.error().message();
    for (int i = 0; i < 5; ++i) {
      // sshd lets go of a closed channel's session a moment after the close.
      Result<RunOutcome> r = fail("not run");
      ASSERT_TRUE(test::waitUntil([&] { return bool(r = run(**conn, "echo ok")); }, 5s)) << r.error().message();
      EXPECT_EQ(r->out, "ok\n");
    }
    // Every session the server allows opens for callers, as without a spare.
    std::vector<std::shared_ptr<Channel>> held;
    for (int i = 0; i < maxSessions; ++i) {
      Result<std::shared_ptr<Channel>> ch = fail("not opened");
      ASSERT_TRUE(test::waitUntil([&] { return bool(ch = (*conn)->openSession()); }, 5s))
          << "channel " << i << ": " << ch.error().message();
      held.push_back(*ch);
    }
    // One more is refused, for a command too, and the connection stays good.
    auto over = (*conn)->openSession();
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(ErrorKind::ChannelRefused)) << over.error().message();
    auto refused = run(**conn, "true");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrorKind::ChannelRefused)) << refused.error().message();
    for (auto& ch : held) ch->close();
    Result<RunOutcome> again = fail("not run");
    ASSERT_TRUE(test::waitUntil([&] { return bool(again = run(**conn, "echo back")); }, 5s)) << again.error().message();
    EXPECT_EQ(again->out, "back\n");
    EXPECT_FALSE((*conn)->ended());
    conn->reset();
    server_.reset();
  }
}

TEST_F(ExecSessionTest, ParallelCommandsAllRunOnOneConnection) {
  ASSERT_TRUE(start({.extraConfig = {"MaxSessions 64"}}));
  auto conn = Connection::dial(options());
  ASSERT_TRUE(conn) << conn.error().message();
  constexpr int kThreads = 16;
  constexpr int kEach = 10;
  std::vector<int> ok(kThreads, 0);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = run(**conn, "echo " + std::to_string(t));
          if (r && r->out == std::to_string(t) + "\n" && r->exit && r->exit->status == 0) ++ok[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], kEach) << "thread " << t;
}

}  // namespace
}  // namespace keldaro::ssh

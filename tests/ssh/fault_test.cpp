// The engine on broken paths: frozen transports, severed ones, failed logins. Every call must come
// back within its bound, every descriptor must be given back, and no failure may look like success.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "ssh/cmd_window.h"
#include "ssh/manager.h"
#include "support/connected_manager.h"
#include "support/log_capture.h"
#include "support/results.h"
#include "support/wait.h"
#include "support/process_counts.h"

namespace keldaro::ssh {
namespace {

using namespace std::chrono_literals;
using test::ConnectedManager;
using Seconds = std::chrono::duration<double>;

using test::descriptorCount;
using test::threadCount;

// What the descriptors are, for a failure message.
std::string describeDescriptors() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  }
  return out;
}

// How long `call` took, in seconds, and what it returned.
template <class F>
auto timed(F call) {
  auto start = std::chrono::steady_clock::now();
  auto result = call();
  return std::pair{std::move(result), Seconds(std::chrono::steady_clock::now() - start).count()};
}

TEST(DescriptorTest, EveryKindOfDialGivesItsDescriptorsAndThreadsBack) {
  test::LogCapture log;
  auto env = ConnectedManager::start({.throughRelay = true, .connect = false});
  ASSERT_TRUE(env);
  auto& m = env->manager();
  const int baseline = descriptorCount();
  const int threads = threadCount();
  ASSERT_GT(baseline, 0);
  const std::string before = describeDescriptors();

  for (int i = 0; i < 5; ++i) {
    auto c = env->connectAnother();
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(m.ExecuteCommand((*c)->ID, "true"));
    ASSERT_TRUE(m.Disconnect((*c)->ID));
  }
  for (int i = 0; i < 3; ++i) {
    auto bad = env->request();
    bad.Password = "not the password";
    ASSERT_FALSE(m.Connect(bad));
  }
  auto c = env->connectAnother();
  ASSERT_TRUE(c) << c.error().message();
  for (uint64_t gen = 2; gen <= 4; ++gen) {
    env->relay()->severAll();
    ASSERT_TRUE(test::waitUntil([&] { return (*c)->connGen() == gen && !(*c)->reconnecting(); }, 20s))
        << "generation " << gen << "\n" << log.text();
  }
  ASSERT_TRUE(m.ExecuteCommand((*c)->ID, "true"));
  ASSERT_TRUE(m.Disconnect((*c)->ID));

  // Connections end on their own threads: wait for them, and for the relay to drop its sides.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        env->relay()->reapFinished();
        return descriptorCount() == baseline;
      },
      10s))
      << "baseline " << baseline << ", now " << descriptorCount() << "\nbefore:\n"
      << before << "after:\n"
      << describeDescriptors();
  EXPECT_TRUE(test::waitUntil([&] { return threadCount() == threads; }, 10s))
      << "threads before " << threads << ", now " << threadCount();
}

// A path that stops carrying bytes while TCP stays up: the keep-alive must notice, end the
// transport, and the session must come back once the path heals.
TEST(FrozenPathTest, KeepaliveEndsTheTransportAndTheSessionReconnectsOnThaw) {
  test::LogCapture log;
  auto env = ConnectedManager::start({.throughRelay = true, .keepAlive = true, .aliveInterval = 2, .timeout = 2});
  ASSERT_TRUE(env);
  auto client = env->client();
  auto first = client->Client();
  ASSERT_TRUE(first);

  env->relay()->setFrozen(true);
  auto [ended, took] = timed([&] { return test::waitUntil([&] { return first->ended(); }, 30s); });
  env->relay()->setFrozen(false);  // at once: the watcher's reconnect is dialling through it
  ASSERT_TRUE(ended) << log.text();
  // One interval to the request, one (the time-out equals it here) to give up on it.
  EXPECT_LT(took, 2 * 2 + 2.0) << log.text();

  ASSERT_TRUE(test::waitUntil([&] { return client->connGen() == 2 && !client->reconnecting(); }, 20s)) << log.text();
  EXPECT_NE(log.text().find("SSH transport closed for session " + env->session() + ": keepalive timeout"),
            std::string::npos)
      << log.text();
  auto out = env->manager().ExecuteCommand(env->session(), "echo back");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "back\n");
}

// Without a keep-alive nothing ends the frozen transport, so each call must bound itself; a
// session on another path is not held up by it.
TEST(FrozenPathTest, EveryCallReturnsWithinItsBoundAndOtherSessionsGoOn) {
  test::LogCapture log;
  constexpr double kTimeout = 2;
  auto env = ConnectedManager::start({.throughRelay = true, .timeout = static_cast<int>(kTimeout)});
  ASSERT_TRUE(env);
  auto& m = env->manager();
  const std::string id = env->session();
  auto direct = env->request();
  direct.Host = env->server().host();
  direct.Port = env->server().port();
  auto other = m.Connect(direct);
  ASSERT_TRUE(other) << other.error().message();
  // The SFTP session exists before the freeze, so the listing waits on a request, not an open.
  auto sftp = env->client()->GetSftpClient();
  ASSERT_TRUE(sftp) << sftp.error().message();
  ASSERT_TRUE((*sftp)->readDir(env->server().homeDir().string()));

  env->relay()->setFrozen(true);
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    double bound;  // seconds, before slack for a loaded machine
  };
  const std::string home = env->server().homeDir().string();
  std::vector<Case> cases = {
      {"ExecuteCommand", [&] { return test::withoutValue(m.ExecuteCommand(id, "true")); }, kTimeout},
      {"ExecuteCommandWithTimeout", [&] { return test::withoutValue(m.ExecuteCommandWithTimeout(id, "true", 500ms)); }, 0.5},
      {"readDir", [&] { return test::withoutValue((*sftp)->readDir(home)); }, kTimeout},
  };
  std::vector<std::future<std::pair<Result<void>, double>>> running;
  for (auto& c : cases) running.push_back(std::async(std::launch::async, [&c] { return timed(c.call); }));
  // The other session works while the calls above wait.
  auto [otherOut, otherTook] = timed([&] { return m.ExecuteCommand((*other)->ID, "echo fine"); });
  ASSERT_TRUE(otherOut) << otherOut.error().message();
  EXPECT_EQ(*otherOut, "fine\n");
  EXPECT_LT(otherTook, 1.5);

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(running[i].wait_for(30s), std::future_status::ready) << "never returned";
    auto [result, took] = running[i].get();
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_FALSE(result.error().message().empty());
    }
    EXPECT_LT(took, cases[i].bound + 2.5);
  }
  auto limited = m.ExecuteCommandWithTimeout(id, "true", 500ms);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is(ErrorKind::Timeout));
  EXPECT_NE(limited.error().message().find("命令执行超时(>500ms)"), std::string::npos) << limited.error().message();

  // The health probe gives up after the time-out and reports the connection gone.
  auto [health, healthTook] = timed([&] { return m.CheckHealth(id); });
  ASSERT_FALSE(health);
  EXPECT_TRUE(health.error().is(ErrorKind::ConnectionGone)) << health.error().message();
  EXPECT_LT(healthTook, kTimeout + 2.5);
  env->relay()->setFrozen(false);
}

// A command window whose shell stops taking input must report the failed write, not success.
TEST(FrozenPathTest, CommandWindowWritesThatNeverLeaveFail) {
  struct Case {
    const char* name;
    bool takeover;
  };
  test::LogCapture log;
  for (const Case c : {Case{"Exec", false}, Case{"Input", true}}) {
    SCOPED_TRACE(c.name);
    auto env = ConnectedManager::start({.throughRelay = true, .timeout = 30});
    ASSERT_TRUE(env);
    auto& windows = env->manager().CmdWindows();
    auto window = windows.CreateWindow(env->session());
    ASSERT_TRUE(window) << window.error().message();
    if (c.takeover) {
      ASSERT_TRUE(windows.SetTakeover(*window, true));
    }
    env->relay()->setFrozen(true);
    // More than the remote window, the socket buffers and the outgoing queue together hold.
    const std::string big(8 << 20, 'x');
    auto write = std::async(std::launch::async, [&] {
      Result<void> r;
      for (int i = 0; i < 4 && r; ++i) r = c.takeover ? windows.Input(*window, big) : windows.Exec(*window, big);
      return r;
    });
    EXPECT_EQ(write.wait_for(1s), std::future_status::timeout) << "the writes should wait for room";
    env->relay()->severAll();
    ASSERT_EQ(write.wait_for(30s), std::future_status::ready);
    auto r = write.get();
    EXPECT_FALSE(r) << "a write that never left was reported as done";
    if (!c.takeover) {
      auto state = windows.ReadWithTakeover(*window, 0);
      ASSERT_TRUE(state);
      EXPECT_FALSE(state->running);
    }
    env->relay()->setFrozen(false);
  }
}

}  // namespace
}  // namespace keldaro::ssh

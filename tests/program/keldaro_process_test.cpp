// The Keldaro program run as a process: flags, ports, runtime.json, single instance, signals.
// Tests that listen run in a network namespace of their own, so fixed ports never collide.
#include <signal.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/vectors.h"
#include "support/wait.h"

namespace keldaro::test {
namespace {

using test::fileMode;
using test::readFile;

using namespace std::chrono_literals;

// Puts the program's path in front to make a complete argv. The list is taken by value, so a table
// row passed in stays unchanged.
std::vector<std::string> keldaro(std::vector<std::string> args) {
  args.insert(args.begin(), builtProgram("Keldaro").string());
  return args;
}

// Help exits with 0 and a rejected flag with 2. A port that is not a number is a parse error,
// while 70000 and -1 are numbers outside the port range and get a different message.
TEST(KeldaroFlags, HelpAndBadFlagsExitAsDocumented) {
  TempDir dir;
  const std::string usage = vectors("flag_usage").get<std::string>();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // "" for help: the usage only
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {{"-port=abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"-debug=yes"}, 2, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-port", "70000"}, 2, "invalid value \"70000\" for flag -port: value out of range"},
      {{"-port=-1"}, 2, "invalid value \"-1\" for flag -port: value out of range"},
  };
  for (const auto& c : cases) {
    ChildProcess p({.argv = keldaro(c.args), .workDir = dir.path()});
    auto st = p.wait(10s);
    // Fatal, because the next check dereferences the status, which is empty when the process has
    // not ended in time.
    ASSERT_TRUE(st) << c.args[0];
    EXPECT_EQ(*st, c.status) << c.args[0];
    // The whole of standard error is compared, so one extra line fails the row. For -port without
    // a value it must be "flag needs an argument: -port", a newline, then the usage text.
    std::string expected = c.firstLine.empty() ? usage : c.firstLine + "\n" + usage;
    EXPECT_EQ(p.err(), expected) << c.args[0];
  }
}

// A Keldaro process serving headless inside its own namespace and folder.
class Headless : public ::testing::Test {
 protected:
  // Successive starts in one test share the folder and the namespace, so a later process meets the
  // runtime.json, the log and the ports of the earlier ones. The caller owns the process.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    args.insert(args.begin(), "-headless");
    return std::make_unique<ChildProcess>(
        ChildProcess::Options{.argv = ns_.wrap(keldaro(args)), .workDir = dir_.path(), .extraEnv = env});
  }
  // GET inside the namespace, with curl.
  std::string fetchInside(int port, const std::string& path) {
    // A network namespace has a loopback of its own, so the request has to come from a process
    // inside it. The 5 s limit makes curl give up before the 10 s wait does.
    ChildProcess curl({.argv = ns_.wrap({"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + path})});
    curl.wait(10s);
    return curl.out();
  }
  // While nothing listens, curl prints nothing and the search fails, so polling covers the
  // start-up time as well as the answer itself.
  bool answers(int port) {
    return waitUntil([&] { return fetchInside(port, "/api/v1/system/runtime").find("\"success\":true") != std::string::npos; }, 10s);
  }
  // Holds `port` inside the namespace until destroyed.
  std::unique_ptr<ChildProcess> occupy(int port) {
    // Clearing V6ONLY makes the socket on :: take IPv4 too, so the port is busy for both families.
    // The word ready is printed after listen() and flushed, since Python buffers output to a pipe.
    auto p = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = ns_.wrap({"python3", "-c",
                          "import socket,time\ns=socket.socket(socket.AF_INET6)\n"
                          "s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                          "s.bind(('::'," + std::to_string(port) + "))\ns.listen()\nprint('ready',flush=True)\ntime.sleep(600)"})});
    // Non-fatal, because a fatal assertion returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(waitUntil([&] { return p->out().find("ready") != std::string::npos; }, 10s));
    return p;
  }
  std::string log() { return readFile(dir_.path() / "Keldaro.log"); }

  // The processes are locals of the test bodies, so they are destroyed before this folder and the
  // namespace.
  TempDir dir_;
  NetNamespace ns_;
};

TEST_F(Headless, ServesRecordsRuntimeAndStopsOnSigterm) {
  ASSERT_TRUE(ns_.ok());
  // Plants a leftover update folder, which the start must remove; its absence is checked once the
  // server answers.
  std::filesystem::create_directories(dir_.path() / "update_temp/extracted");
  auto p = start();
  ASSERT_TRUE(answers(9961)) << p->err();
  std::string runtime = fetchInside(9961, "/api/v1/system/runtime");
  // An exact text match, so the order of the keys and the lack of spaces are part of what is
  // checked.
  EXPECT_EQ(runtime, R"({"success":true,"data":{"version":"1.1.10","apiPort":9961,"mcpUrl":"http://127.0.0.1:9961/mcp"}})");

  // With exceptions switched off, bad JSON gives a discarded value, which then fails the
  // is_object() check instead of throwing.
  auto state = nlohmann::json::parse(readFile(dir_.path() / "runtime.json"), nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["version"], "1.1.10");
  EXPECT_EQ(state["port"], 9961);
  EXPECT_EQ(state["pid"], p->pid());
  EXPECT_TRUE(state["started_at"].is_string());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "update_temp"));

  p->signal(SIGTERM);
  auto st = p->wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  // Read after the process has ended, so the clean-up lines written last are already there.
  std::string text = log();
  EXPECT_NE(text.find("Keldaro Starting... Version: 1.1.10 (Mode: release, Port: 9961)"), std::string::npos) << text;
  EXPECT_NE(text.find("进入无头模式 (Headless Mode)..."), std::string::npos);
  EXPECT_NE(text.find("[Server] 状态: true, 信息: 服务运行中: API:9961, Web:9961"), std::string::npos) << text;
  EXPECT_NE(text.find("[System] 接收到信号: terminated, 准备退出..."), std::string::npos) << text;
  EXPECT_NE(text.find("[System] 正在执行清理操作..."), std::string::npos);
  EXPECT_NE(text.find("[System] 清理完成"), std::string::npos);
  // Lines carry the local date and time first.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[0])) && text[4] == '/' && text[7] == '/') << text.substr(0, 40);
}

// Differs from the SIGTERM case in the signal's logged name, and shows that -port replaces the
// default 9961.
TEST_F(Headless, InterruptIsNamedAndEndsWithZero) {
  ASSERT_TRUE(ns_.ok());
  auto p = start({"-port", "9970"});
  ASSERT_TRUE(answers(9970)) << p->err();
  p->signal(SIGINT);
  auto st = p->wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_NE(log().find("[System] 接收到信号: interrupt, 准备退出..."), std::string::npos) << log();
}

// The holder keeps 9961 through all rows. A remembered 9975 is taken, while a remembered 9000 is
// passed over and the choice falls on 9962, the next port after the default.
TEST_F(Headless, BusyPortMovesToTheRememberedOneOrTheNext) {
  ASSERT_TRUE(ns_.ok());
  auto holder = occupy(9961);
  struct Case {
    const char* runtime;  // runtime.json before the start, "" for none
    int expected;
  } cases[] = {
      {"", 9962},
      {R"({"version":"1.1.10","port":9975,"pid":1,"started_at":""})", 9975},
      {R"({"version":"1.1.10","port":9000,"pid":1,"started_at":""})", 9962},
      {"{}", 9962},
  };
  for (const auto& c : cases) {
    // Each run records its chosen port in this file, so it is cleared to keep one row's result
    // from steering the next.
    std::filesystem::remove(dir_.path() / "runtime.json");
    if (*c.runtime) dir_.write("runtime.json", c.runtime);
    auto p = start();
    ASSERT_TRUE(answers(c.expected)) << c.runtime << "\n" << p->err() << log();
    auto state = nlohmann::json::parse(readFile(dir_.path() / "runtime.json"), nullptr, false);
    EXPECT_EQ(state.value("port", 0), c.expected) << c.runtime;
    p->signal(SIGTERM);
    // The old process must be gone before the next row starts, or it would still hold its port and
    // count as a running instance.
    ASSERT_TRUE(p->wait(15s));
    // Logged before the log file is set up, so on standard error.
    EXPECT_NE(p->err().find("[端口] 默认端口 9961 被占用，已切换到 " + std::to_string(c.expected) + "（已记住，下次启动优先使用）"),
              std::string::npos)
        << c.runtime << p->err();
  }
}

TEST_F(Headless, SecondInstanceOfTheSameVersionExitsZero) {
  ASSERT_TRUE(ns_.ok());
  auto first = start();
  ASSERT_TRUE(answers(9961)) << first->err();
  auto second = start();
  // The second process has to end by itself; no signal is sent to it.
  auto st = second->wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_NE(second->err().find("Keldaro is already running."), std::string::npos) << second->err();
  EXPECT_FALSE(first->wait(0ms));  // still serving
  EXPECT_TRUE(answers(9961));
  first->signal(SIGTERM);
  // An empty status never equals 0, so this one check covers both a timeout and a wrong exit code.
  EXPECT_EQ(first->wait(15s), 0);
}

// Where a release start would move to another port, a debug start stops with status 1 and leaves
// no runtime.json behind.
TEST_F(Headless, DebugModeRefusesABusyApiPort) {
  ASSERT_TRUE(ns_.ok());
  auto holder = occupy(9961);
  auto p = start({"-debug"});
  auto st = p->wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  EXPECT_NE(p->err().find("Debug 模式要求 API 端口 9961，但它已被占用: "), std::string::npos) << p->err();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "runtime.json"));
}

TEST_F(Headless, DebugModeServesWithoutMutexOrRuntimeFile) {
  ASSERT_TRUE(ns_.ok());
  // Both processes get explicit ports, so neither competes for the default one.
  auto release = start({"-port", "9980"});
  ASSERT_TRUE(answers(9980));
  // A debug start takes no instance lock, so it runs beside the release one.
  auto debug = start({"-debug", "-port", "9990"});
  ASSERT_TRUE(answers(9990)) << debug->err() << debug->out();
  EXPECT_NE(debug->out().find("Keldaro Starting... Version: 1.1.10 (Mode: debug, Port: 9990)"), std::string::npos) << debug->out();
  // The page port is the first free port from 3000.
  EXPECT_NE(debug->out().find("Web:3000"), std::string::npos) << debug->out();
  // Both are signalled before either is waited for, so the two shutdowns overlap.
  debug->signal(SIGTERM);
  release->signal(SIGTERM);
  EXPECT_EQ(debug->wait(15s), 0);
  EXPECT_EQ(release->wait(15s), 0);
}

// A recorded 1.0.0 differs from the running 1.1.10 and clears the three cache folders; a recorded
// 1.1.10 leaves them. The cookies under webkit-data must survive in every row.
TEST_F(Headless, VersionChangeClearsTheWebEnginesCachesOnly) {
  ASSERT_TRUE(ns_.ok());
  const std::filesystem::path profile = dir_.path() / "cache/Keldaro";
  const char* caches[] = {"WebKitCache", "CacheStorage", "applications"};
  struct Case {
    const char* recorded;
    bool cleared;
  } cases[] = {{"1.0.0", true}, {"1.1.10", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    // Seeded afresh for each row, because a clearing run removes these folders.
    for (const char* folder : caches) dir_.write("cache/Keldaro/webkit-cache/" + std::string(folder) + "/entry", "x");
    dir_.write("cache/Keldaro/webkit-data/storage/cookies", "kept");
    // The running program writes its own version here, so the recorded one has to be set again
    // before each start.
    dir_.write("runtime.json", std::string(R"({"version":")") + c.recorded + R"(","port":9961,"pid":1,"started_at":""})");
    // Points the cache root into the temporary folder, so the profile being cleared is the one
    // seeded above.
    auto p = start({}, {"XDG_CACHE_HOME=" + (dir_.path() / "cache").string()});
    ASSERT_TRUE(answers(9961)) << p->err();
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(15s), 0);
    for (const char* folder : caches) {
      EXPECT_EQ(std::filesystem::exists(profile / "webkit-cache" / folder), !c.cleared) << folder;
      // Logged before the log file is set up, so on standard error.
      std::string line = std::string("[缓存] 版本 ") + c.recorded + " -> 1.1.10，已清理 WebView2 缓存目录 " + folder;
      // Checks both directions: the line must appear for a cleared folder and must be absent for a
      // kept one.
      EXPECT_EQ(p->err().find(line) != std::string::npos, c.cleared) << p->err();
    }
    EXPECT_TRUE(std::filesystem::exists(profile / "webkit-data/storage/cookies"));
  }
}

TEST_F(Headless, BrokenConfigFallsBackToDefaults) {
  ASSERT_TRUE(ns_.ok());
  // The bracket is never closed, so the YAML cannot be parsed and the server has to come up on
  // 9961 regardless.
  dir_.write("config.yaml", "server:\n  port: [1, 2\n");
  auto p = start();
  ASSERT_TRUE(answers(9961)) << p->err();
  EXPECT_NE(p->err().find("加载配置文件失败: 解析配置文件失败: "), std::string::npos) << p->err();
  EXPECT_NE(p->err().find(", 使用默认配置"), std::string::npos) << p->err();
  // Start-up never writes the configuration file.
  EXPECT_EQ(readFile(dir_.path() / "config.yaml"), "server:\n  port: [1, 2\n");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(15s), 0);
}

}  // namespace
}  // namespace keldaro::test

// The update program's windows on an Xvfb display: the progress window closing itself after a
// run, the error window, a failed step staying up, and a window closed while files are copied.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace keldaro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kProgressTitle[] = "Keldaro 更新助手";

class UpdaterWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok());
    fs::path program = inst_.write("Keldaro", "#!/bin/sh\necho restarted > started.txt\n");
    ::chmod(program.c_str(), 0755);
    ChildProcess ended({.argv = {"true"}});
    ASSERT_TRUE(ended.wait(5s));
    pid_ = ended.pid();
  }
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "DISPLAY=" + x_.display(), "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
                                  "XDG_DATA_HOME=" + (home_.path() / "data").string(), builtProgram("update").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(ChildProcess::Options{.argv = argv, .workDir = inst_.path()});
  }
  std::vector<std::string> runArgs(std::vector<std::string> extra) const {
    std::vector<std::string> args{"--pid=" + std::to_string(pid_), "--old-exe=" + (inst_.path() / "Keldaro").string(),
                                  "--new-exe=" + (fresh_.path() / "Keldaro").string(),
                                  "--new-dir=" + fresh_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::optional<unsigned long> waitForWindow(const std::string& title) const {
    std::optional<unsigned long> window;
    waitUntil([&] { return (window = x_.findWindow(title)).has_value() && x_.isViewable(*window); }, 20s);
    return window;
  }
  std::string log() const { return readFile(inst_.path() / "update.log"); }
  bool logHas(const std::string& text, std::chrono::milliseconds timeout = 20s) const {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
  }

  Xvfb x_;  // declared first: the programs end before their display
  TempDir inst_, fresh_, home_;
  pid_t pid_ = 0;
};

TEST_F(UpdaterWindow, ProgressWindowRunsTheUpdateFromItsPageAndClosesItself) {
  fresh_.write("Keldaro", "new program");
  fresh_.write("web/dist/index.html", "new page");
  auto p = start(runArgs({"--restart=false"}));
  auto window = waitForWindow(kProgressTitle);
  ASSERT_TRUE(window) << p->err() << log();
  // The page's own start call reached the run, which ends by closing the window.
  auto st = p->wait(30s);
  ASSERT_TRUE(st) << log();
  EXPECT_EQ(*st, 0) << p->err();
  EXPECT_NE(log().find("Keldaro Updater 完成"), std::string::npos) << log();
  EXPECT_EQ(log().find("无图形显示"), std::string::npos) << log();
  EXPECT_EQ(readFile(inst_.path() / "web/dist/index.html"), "new page");
}

TEST_F(UpdaterWindow, ErrorWindowForMissingArgumentsEndsWithOneWhenClosed) {
  auto p = start({"--pid=0"});
  auto window = waitForWindow("缺少必要参数");
  ASSERT_TRUE(window) << p->err() << log();
  // Its page painted: the plain background of the error page.
  EXPECT_TRUE(waitUntil([&] { return x_.pixelAt(5, 5) == "#1A1A2E"; }, 10s)) << x_.pixelAt(5, 5);
  EXPECT_FALSE(p->wait(0ms)) << "the error window must wait for the user";
  ASSERT_TRUE(x_.requestClose(*window));
  auto st = p->wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
}

// A stop signal closes either window as the user would: the error window with 1, a failed
// step's window with 0.
TEST_F(UpdaterWindow, StopSignalClosesTheWindowAsTheUserWould) {
  auto missing = start({"--pid=0"});
  ASSERT_TRUE(waitForWindow("缺少必要参数")) << missing->err() << log();
  missing->signal(SIGTERM);
  auto st = missing->wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);

  fresh_.write("Keldaro", "new program");
  auto failed = start(runArgs({"--wait-time=0"}));
  ASSERT_TRUE(waitForWindow(kProgressTitle)) << failed->err() << log();
  ASSERT_TRUE(logHas("错误: 等待进程 ")) << log();
  failed->signal(SIGTERM);
  st = failed->wait(15s);
  ASSERT_TRUE(st) << log();
  EXPECT_EQ(*st, 0);
  EXPECT_TRUE(logHas("收到信号 15")) << log();
}

TEST_F(UpdaterWindow, FailedStepStaysOnScreenUntilClosedAndEndsWithZero) {
  fresh_.write("Keldaro", "new program");
  auto p = start(runArgs({"--wait-time=0"}));
  auto window = waitForWindow(kProgressTitle);
  ASSERT_TRUE(window) << p->err() << log();
  ASSERT_TRUE(logHas("错误: 等待进程 ")) << log();
  // Longer than a done step is shown: a failed one never closes itself.
  EXPECT_FALSE(p->wait(3s));
  ASSERT_TRUE(x_.requestClose(*window));
  auto st = p->wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_EQ(readFile(inst_.path() / "Keldaro"), "#!/bin/sh\necho restarted > started.txt\n");
}

// A copy under way when the window is closed runs to its end; the program is then not restarted.
TEST_F(UpdaterWindow, ClosingTheWindowDuringTheCopyLetsTheCopyFinish) {
  fresh_.write("a.txt", "new a");
  fresh_.write("z.txt", "new z");
  // The copy opens this pipe for reading and waits there until the test writes to it.
  fs::path pipe = fresh_.path() / "m-pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  auto p = start(runArgs({"--restart=true"}));
  auto window = waitForWindow(kProgressTitle);
  ASSERT_TRUE(window) << p->err() << log();
  ASSERT_TRUE(waitUntil([&] { return readFile(inst_.path() / "a.txt") == "new a"; }, 20s)) << log();
  EXPECT_FALSE(fs::exists(inst_.path() / "z.txt"));

  ASSERT_TRUE(x_.requestClose(*window));
  ASSERT_TRUE(waitUntil([&] { return !x_.findWindow(kProgressTitle); }, 15s));
  EXPECT_FALSE(p->wait(500ms)) << "ended with the copy half done: " << log();

  // Non-blocking: with no reader left (the copy gone with the process) this fails at once.
  int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << "the copy no longer reads its source: " << log();
  ASSERT_EQ(::write(fd, "piped", 5), 5);
  ::close(fd);
  auto st = p->wait(15s);
  ASSERT_TRUE(st) << log();
  EXPECT_EQ(*st, 0);
  EXPECT_EQ(readFile(inst_.path() / "m-pipe"), "piped");
  EXPECT_EQ(readFile(inst_.path() / "z.txt"), "new z");
  EXPECT_NE(log().find("已从 " + fresh_.path().string() + " 同步整个新版本目录到 " + inst_.path().string()),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("更新窗口已关闭"), std::string::npos) << log();
  EXPECT_NE(log().find("更新已中止，新版本已就位，不再重启应用"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(inst_.path() / "started.txt"));
}

}  // namespace
}  // namespace keldaro::test

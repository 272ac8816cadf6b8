// The update run's steps, as its window would show them, over temporary installations.
#include "update_run.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <stop_token>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;

// Runs the update inside the test process and checks what the user would see, what the log says
// and what is left on disk. Installation prepares an old program, a new build and a process that
// has ended; its run() passes the options, a recording window and a log to runUpdate. The recorder
// turns each step into one line of text, so whole sequences can be compared. Tests change the
// options first, then call run(), then read the results.
class RecordingUi : public ProgressUi {
 public:
  void updateUI(const Step& step) override {
    steps.push_back(step.icon + " " + step.title + " | " + step.desc + " | " + std::to_string(step.percent));
  }
  void finish(std::stop_token) override { finished = true; }
  std::vector<std::string> steps;
  bool finished = false;
};

// These lines have the recorder's form "icon title | description | percent", so a change in
// wording or in a percentage fails the tests.
const std::string kWait = "⏳ 等待原应用退出 | 正在等待 Keldaro 进程结束，请稍候... | 15";
const std::string kBackup = "📦 正在备份旧版本 | 请勿关闭此窗口... | 40";
const std::string kReplace = "📦 正在替换新版本 | 正在写入新文件... | 65";
const std::string kRestart = "🚀 正在重启应用 | 即将启动新版 Keldaro... | 90";
const std::string kDone = "✅ 更新完成 | Keldaro 已成功更新并重启 | 100";

// An installation with a main program that records its start, a new build beside it, and a
// process of the test's that has already ended.
struct Installation {
  Installation() {
    fs::path program = inst.write("Keldaro", "#!/bin/sh\necho started > started.txt\n");
    ::chmod(program.c_str(), 0755);
    fs::path next = fresh.write("Keldaro", "#!/bin/sh\necho new > started.txt\n");
    ::chmod(next.c_str(), 0755);
    fresh.write("web/dist/index.html", "new page");
    // "true" exits at once and the wait below reaps it, so its pid no longer names a process and
    // the run's first step passes without delay.
    ended = std::make_unique<test::ChildProcess>(test::ChildProcess::Options{.argv = {"true"}});
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_TRUE(ended->wait(5s));
    options = {.pid = ended->pid(), .oldExe = inst.path() / "Keldaro", .newExe = fresh.path() / "Keldaro",
               .newDir = fresh.path(), .restart = false, .backup = true, .waitSeconds = 5};
  }
  RunOutcome run(std::stop_token stop = {}) {
    // The log object is destroyed when run() returns, before log() reads the file.
    UpdateLog updateLog(logDir.path() / "update.log");
    return runUpdate(options, ui, updateLog, stop);
  }
  std::string log() const { return readFile(logDir.path() / "update.log"); }

  test::TempDir inst, fresh, logDir;
  std::unique_ptr<test::ChildProcess> ended;
  UpdateOptions options;
  RecordingUi ui;
};

// The fixture inherits the prepared installation, so tests use its members directly; the failure
// table below instead builds a new one for each case.
class UpdateRun : public ::testing::Test, public Installation {};

TEST_F(UpdateRun, WholeTreeWithBackupAndRestart) {
  options.restart = true;
  ASSERT_EQ(run(), RunOutcome::Done) << log();
  EXPECT_EQ(ui.steps, (std::vector<std::string>{kWait, kBackup, kReplace, kRestart, kDone}));
  EXPECT_TRUE(ui.finished);
  // The backup holds the old script, so it was made before the executable was replaced.
  EXPECT_EQ(readFile(inst.path() / "Keldaro.bak"), "#!/bin/sh\necho started > started.txt\n");
  EXPECT_EQ(readFile(inst.path() / "web/dist/index.html"), "new page");
  // The new program was started in the installation folder.
  EXPECT_TRUE(test::waitUntil([&] { return readFile(inst.path() / "started.txt") == "new\n"; }, 10s));
  std::string text = log();
  for (std::string line : {"进程 " + std::to_string(ended->pid()) + " 已退出",
                           "已备份旧二进制到 " + (inst.path() / "Keldaro").string() + ".bak",
                           "已从 " + fresh.path().string() + " 同步整个新版本目录到 " + inst.path().string(),
                           "已启动新应用: " + (inst.path() / "Keldaro").string(), std::string("Keldaro Updater 完成")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(UpdateRun, WithoutBackupOrRestartTheStepsStayAndNoBakIsWritten) {
  options.backup = false;
  ASSERT_EQ(run(), RunOutcome::Done) << log();
  // The backup step is shown even with backups turned off, while the restart step disappears with
  // restarts turned off.
  EXPECT_EQ(ui.steps, (std::vector<std::string>{kWait, kBackup, kReplace, kDone}));
  EXPECT_FALSE(fs::exists(inst.path() / "Keldaro.bak"));
  EXPECT_FALSE(fs::exists(inst.path() / "started.txt"));
}

TEST_F(UpdateRun, ExecutableAloneWhenNoNewTreeIsGiven) {
  // An empty newDir selects the replacement of the single executable instead of the tree copy.
  options.newDir.clear();
  ASSERT_EQ(run(), RunOutcome::Done) << log();
  EXPECT_EQ(readFile(inst.path() / "Keldaro"), "#!/bin/sh\necho new > started.txt\n");
  EXPECT_FALSE(fs::exists(inst.path() / "web")) << "only the executable is copied";
  EXPECT_NE(log().find("已用 " + (fresh.path() / "Keldaro").string() + " 替换 " + (inst.path() / "Keldaro").string()),
            std::string::npos)
      << log();
}

TEST(UpdateRunFailure, FailedStepsShowTheirTextsAndStopTheRun) {
  struct Case {
    const char* name;
    std::function<void(UpdateOptions&)> arrange;
    std::string stepStart;  // the beginning of the last step shown
    std::string logLine;
  } cases[] = {
      {"WaitTimesOut", [](UpdateOptions& o) { o.waitSeconds = 0; },
       "❌ 更新失败 | 等待原应用退出超时，请手动关闭 Keldaro 后重试 | 0", "错误: 等待进程 "},
      {"TreeCopyFails", [](UpdateOptions& o) { o.newDir = o.newDir / "nosuch"; }, "❌ 更新失败 | 同步新版本失败: open ",
       "错误: 同步新版本目录失败: open "},
      {"ExecutableCopyFails",
       [](UpdateOptions& o) {
         o.newDir.clear();
         o.newExe = o.newExe.parent_path() / "nosuch";
       },
       "❌ 更新失败 | 替换文件失败: open ", "错误: 替换二进制失败: open "},
  };
  // The time-out case needs no living process: zero seconds count as a time-out even though the
  // old process has already ended.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation at;
    // With restart on, a missing started.txt below proves that the failure stopped the run.
    at.options.restart = true;
    c.arrange(at.options);
    EXPECT_EQ(at.run(), RunOutcome::Failed);
    ASSERT_FALSE(at.ui.steps.empty());
    // Only the beginning is compared, because a temporary path and the system's error text may
    // follow it.
    EXPECT_EQ(at.ui.steps.back().rfind(c.stepStart, 0), 0u) << at.ui.steps.back();
    EXPECT_EQ(at.ui.steps.back().substr(at.ui.steps.back().size() - 4), " | 0");
    EXPECT_NE(at.log().find(c.logLine), std::string::npos) << at.log();
    EXPECT_FALSE(at.ui.finished);
    // In the tree case newExe is still valid, so this also shows that a failed tree copy does not
    // fall back to replacing the executable alone.
    EXPECT_EQ(readFile(at.inst.path() / "Keldaro"), "#!/bin/sh\necho started > started.txt\n");
    EXPECT_FALSE(fs::exists(at.inst.path() / "started.txt")) << "no restart after a failed step";
  }
}

TEST_F(UpdateRun, ProgramThatCannotStartShowsTheRestartFailure) {
  options.restart = true;
  options.newDir.clear();
  // The copy takes over the source's mode, so the installed program ends up without execute
  // permission. Replacing it succeeds and the exec is the first step to fail.
  fs::path notExecutable = fresh.write("plain", "not a program");
  ::chmod(notExecutable.c_str(), 0644);
  options.newExe = notExecutable;
  EXPECT_EQ(run(), RunOutcome::Failed);
  ASSERT_FALSE(ui.steps.empty());
  EXPECT_EQ(ui.steps.back().rfind("❌ 重启失败 | 启动应用失败: exec ", 0), 0u) << ui.steps.back();
  EXPECT_NE(log().find("错误: 启动新应用失败: exec "), std::string::npos) << log();
}

TEST_F(UpdateRun, StopBeforeTheCopyTouchesNothing) {
  std::stop_source stop;
  // The stop is requested before the run begins. The old process has already ended, so the wait
  // has nothing to hold it, and the stop must win all the same.
  stop.request_stop();
  EXPECT_EQ(run(stop.get_token()), RunOutcome::Stopped);
  EXPECT_EQ(readFile(inst.path() / "Keldaro"), "#!/bin/sh\necho started > started.txt\n");
  // Even the backup counts as a change that a stopped run must not make.
  EXPECT_FALSE(fs::exists(inst.path() / "Keldaro.bak"));
  EXPECT_FALSE(fs::exists(inst.path() / "web"));
}

}  // namespace
}  // namespace keldaro::updater

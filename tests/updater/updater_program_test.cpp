// The update program run as a process without a display: flags, the missing-argument error,
// its log, and whole runs over temporary installations.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `update` with `args`, with no display to open.
std::vector<std::string> headlessUpdate(std::vector<std::string> args) {
  // env removes both display variables, so the program finds no display even when the tests run on
  // a desktop; the rest of the environment is passed on.
  std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", builtProgram("update").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A status of -1 marks a run that did not end in time, so it matches none of the exit codes the
// tests expect.
struct Finished {
  int status = -1;
  std::string err;
};

Finished runUpdate(const fs::path& workDir, std::vector<std::string> args) {
  // The program writes update.log into its working folder, which is why each caller chooses that
  // folder.
  ChildProcess p({.argv = headlessUpdate(std::move(args)), .workDir = workDir});
  auto st = p.wait(30s);
  // This reports the failure but goes on, since the function has to return a value; the caller
  // then sees -1.
  EXPECT_TRUE(st) << "update did not end";
  return {st.value_or(-1), p.err()};
}

std::string usageText() {
  TempDir dir;
  return runUpdate(dir.path(), {"-h"}).err;
}

TEST(UpdaterFlags, HelpAndBadFlagsEndWithTheUsage) {
  const std::string usage = usageText();
  // The program's own help output is checked once here and then serves as the reference for the
  // cases below.
  ASSERT_EQ(usage.rfind("Usage of update:\n", 0), 0u) << usage;
  for (const char* flag : {"-backup", "-new-dir string", "-new-exe string", "-old-exe string", "-pid int", "-restart",
                           "-wait-time int", "等待原进程退出的最大秒数 (default 60)", "是否重启应用 (default true)"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
  // Help ends with status 0, a bad flag with 2. In the row with two flags the first is valid, so
  // the error must name the later one.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // "" for help: the usage only
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"--nosuch=1"}, 2, "flag provided but not defined: -nosuch"},
      {{"--pid=abc"}, 2, "invalid value \"abc\" for flag -pid: parse error"},
      {{"--pid=12", "--wait-time=1.5"}, 2, "invalid value \"1.5\" for flag -wait-time: parse error"},
      {{"--restart=maybe"}, 2, "invalid boolean value \"maybe\" for -restart: parse error"},
      {{"--old-exe"}, 2, "flag needs an argument: -old-exe"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto done = runUpdate(dir.path(), c.args);
    EXPECT_EQ(done.status, c.status) << c.args[0];
    // Standard error is compared whole: one line with the reason, then the full usage, and nothing
    // else.
    EXPECT_EQ(done.err, c.firstLine.empty() ? usage : c.firstLine + "\n" + usage) << c.args[0];
    EXPECT_FALSE(fs::exists(dir.path() / "update.log")) << "parsing comes before the log";
  }
}

TEST(UpdaterFlags, GoodValuesInEveryFormReachTheRun) {
  // The rows mix one and two dashes, values after "=" or as the next argument, a bare boolean that
  // means true, and "False" and "0" as false. The pid may be hexadecimal: 0x10 is logged as 16.
  struct Case {
    std::vector<std::string> args;
    std::string started;
  } cases[] = {
      {{"--pid=123", "--old-exe=/i/Keldaro", "--new-exe=/n/Keldaro"},
       "Updater 启动: pid=123 old-exe=/i/Keldaro new-exe=/n/Keldaro restart=true backup=true"},
      {{"-pid", "7", "-old-exe", "/i/K", "-new-exe", "/n/K", "-restart=false", "-backup=0"},
       "Updater 启动: pid=7 old-exe=/i/K new-exe=/n/K restart=false backup=false"},
      {{"--pid=0x10", "--old-exe=/a b/K", "--new-exe=/n/K", "--restart", "--backup=False", "--new-dir=/n"},
       "Updater 启动: pid=16 old-exe=/a b/K new-exe=/n/K restart=true backup=false"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto args = c.args;
    args.push_back("--wait-time=0");  // times out at once: nothing is touched
    auto done = runUpdate(dir.path(), args);
    // A failed step still ends with status 0, so only the log tells a failed run from a good one.
    EXPECT_EQ(done.status, 0) << done.err;
    std::string log = readFile(dir.path() / "update.log");
    // The added line break makes the match reach the end of the line, so nothing may follow the
    // last value.
    EXPECT_NE(log.find(c.started + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("错误: 等待进程 "), std::string::npos) << log;
  }
}

// Without a display the error window cannot be shown, so the program ends as if it had been
// closed at once: status 1, the reason in the log and on standard error, nothing touched.
TEST(UpdaterFlags, MissingArgumentsEndWithStatusOneAndTouchNothing) {
  // Real files are named in the arguments, so a run that went ahead by mistake would have
  // something to change.
  TempDir inst, fresh;
  inst.write("Keldaro", "old");
  fresh.write("Keldaro", "new");
  std::string oldExe = "--old-exe=" + (inst.path() / "Keldaro").string();
  std::string newExe = "--new-exe=" + (fresh.path() / "Keldaro").string();
  std::string newDir = "--new-dir=" + fresh.path().string();
  // Each row after the first leaves out or spoils one required argument and keeps the others
  // valid. A pid of zero or below counts as missing, and so does an empty path. The last row shows
  // that --new-dir does not replace --new-exe.
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"Nothing", {}},
      {"NoPid", {oldExe, newExe, newDir}},
      {"ZeroPid", {"--pid=0", oldExe, newExe, newDir}},
      {"NegativePid", {"--pid=-4", oldExe, newExe, newDir}},
      {"EmptyOldExe", {"--pid=1", "--old-exe=", newExe, newDir}},
      {"NoNewExe", {"--pid=1", oldExe, newDir}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    auto done = runUpdate(work.path(), c.args);
    EXPECT_EQ(done.status, 1);
    std::string log = readFile(work.path() / "update.log");
    EXPECT_NE(log.find(" 缺少必要参数 用法: updater --pid=... --old-exe=... --new-exe=...\n"), std::string::npos) << log;
    // The arguments are checked before the start line is logged, so that line must be absent.
    EXPECT_EQ(log.find("Updater 启动"), std::string::npos) << log;
    EXPECT_NE(done.err.find("缺少必要参数: 用法: updater --pid=... --old-exe=... --new-exe=..."), std::string::npos)
        << done.err;
    EXPECT_EQ(readFile(inst.path() / "Keldaro"), "old");
    EXPECT_FALSE(fs::exists(inst.path() / "Keldaro.bak"));
  }
}

TEST(UpdaterLog, LinesCarryTheLocalTimeAndGoToStandardErrorWhenTheFileCannotOpen) {
  TempDir dir;
  // A run without arguments ends at once with an error, which is the quickest way to get log
  // lines.
  auto done = runUpdate(dir.path(), {});
  std::string log = readFile(dir.path() / "update.log");
  // The form is "YYYY/MM/DD hh:mm:ss " followed by text. regex_match has to cover the whole line,
  // so a line without the time fails.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*)");
  auto lines = linesOf(log);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;

  // Appended, never truncated.
  runUpdate(dir.path(), {});
  // The same run writes the same number of lines again: n lines become 2n, while a truncated file
  // would still hold n.
  EXPECT_EQ(linesOf(readFile(dir.path() / "update.log")).size(), 2 * lines.size());

  TempDir blocked;
  // A folder with the log's name makes opening the file fail for every user, even root, which a
  // permission bit would not.
  fs::create_directory(blocked.path() / "update.log");
  done = runUpdate(blocked.path(), {});
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find(" 缺少必要参数 用法: updater --pid=... --old-exe=... --new-exe=...\n"), std::string::npos)
      << done.err;
}

// An installation beside its new build, and an old process that has already ended.
class HeadlessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path program = inst_.write("Keldaro", "#!/bin/sh\necho old > started.txt\n");
    ::chmod(program.c_str(), 0755);
    inst_.write("config.yaml", "mine");
    inst_.write("web/dist/old.js", "old page");
    fs::path next = fresh_.write("Keldaro", "#!/bin/sh\necho new > started.txt\n");
    ::chmod(next.c_str(), 0755);
    fresh_.write("config.yaml", "theirs");
    fresh_.write("web/dist/index.html", "new page");
    // Only the number of this process is needed later. It is waited for here, so no zombie remains
    // when the update looks for the pid.
    ChildProcess ended({.argv = {"true"}});
    ASSERT_TRUE(ended.wait(5s));
    pid_ = ended.pid();
  }
  Finished update(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--pid=" + std::to_string(pid_), "--old-exe=" + (inst_.path() / "Keldaro").string(),
                                  "--new-exe=" + (fresh_.path() / "Keldaro").string(),
                                  "--new-dir=" + fresh_.path().string(), "--restart=true", "--backup=true"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The update runs in the installation folder, so its update.log lands among the installed
    // files.
    return runUpdate(inst_.path(), args);
  }
  std::string log() const { return readFile(inst_.path() / "update.log"); }
  // For tests that must act while the update is still running: they start the process themselves
  // and choose the pid it waits for. Restart and backup are left at their defaults, both true.
  std::vector<std::string> args(pid_t pid) const {
    return headlessUpdate({"--pid=" + std::to_string(pid), "--old-exe=" + (inst_.path() / "Keldaro").string(),
                           "--new-exe=" + (fresh_.path() / "Keldaro").string(), "--new-dir=" + fresh_.path().string()});
  }

  TempDir inst_, fresh_;
  pid_t pid_ = 0;
};

TEST_F(HeadlessRun, InstallsTheNewTreeAndRestartsWithoutAWindow) {
  auto done = update();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(readFile(inst_.path() / "config.yaml"), "mine");
  EXPECT_EQ(readFile(inst_.path() / "web/dist/index.html"), "new page");
  EXPECT_FALSE(fs::exists(inst_.path() / "web/dist/old.js"));
  EXPECT_EQ(readFile(inst_.path() / "Keldaro.bak"), "#!/bin/sh\necho old > started.txt\n");
  // The restarted program runs on its own and may write after the updater has ended, so the file
  // is polled. Its content is awaited, not its existence, because the shell creates the file
  // before echo fills it.
  EXPECT_TRUE(waitUntil([&] { return readFile(inst_.path() / "started.txt") == "new\n"; }, 10s)) << log();
  std::string text = log();
  EXPECT_NE(text.find("无图形显示，不显示窗口: "), std::string::npos) << text;
  EXPECT_NE(text.find("Keldaro Updater 完成"), std::string::npos) << text;
}

TEST_F(HeadlessRun, FailedCopyPutsTheInstallationBackAndKeepsTheBackup) {
  // In lexical order "Keldaro" and "config.yaml" come before "lib", so the program has already
  // been overwritten when the mkdir fails and has to be put back.
  inst_.write("lib", "a file where the new build has a folder");
  fresh_.write("lib/libnew.so", "new library");
  // Taken before the run, so that the comparison at the end allows exactly two new names, the
  // backup and the log.
  auto before = namesIn(inst_.path());
  auto done = update();
  EXPECT_EQ(done.status, 0) << "a failed step ends like a closed window";
  std::string text = log();
  EXPECT_NE(text.find("错误: 同步新版本目录失败: mkdir "), std::string::npos) << text;
  EXPECT_NE(text.find("已恢复更新前的文件"), std::string::npos) << text;
  EXPECT_EQ(readFile(inst_.path() / "Keldaro"), "#!/bin/sh\necho old > started.txt\n");
  EXPECT_EQ(readFile(inst_.path() / "web/dist/old.js"), "old page");
  EXPECT_FALSE(fs::exists(inst_.path() / "web/dist/index.html"));
  // The backup is made before the copy starts and is not part of what the copy undoes.
  EXPECT_EQ(readFile(inst_.path() / "Keldaro.bak"), "#!/bin/sh\necho old > started.txt\n");
  before.insert({"Keldaro.bak", "update.log"});
  EXPECT_EQ(namesIn(inst_.path()), before);
  EXPECT_FALSE(fs::exists(inst_.path() / "started.txt")) << "no restart after a failed copy";
}

// A stop signal (a logout, a terminal closed, a service manager) is obeyed where the run may stop:
// at once while it waits, and only after the copy once that has begun, never half way.
TEST_F(HeadlessRun, StopSignalWaitsForTheCopyToEnd) {
  // The names set the order of the copy: "a.txt" comes before the pipe, "z.txt" and "web" after
  // it. The copy can therefore be caught with one file written and the others still to come.
  fresh_.write("a.txt", "new a");
  fresh_.write("z.txt", "new z");
  // The copy opens this pipe for reading and waits there until the test writes to it.
  fs::path pipe = fresh_.path() / "m-pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  ChildProcess p({.argv = args(pid_), .workDir = inst_.path()});
  // Once this file has its new content, the copy has begun and will stop at the pipe; an earlier
  // signal could still end the run during the wait.
  ASSERT_TRUE(waitUntil([&] { return readFile(inst_.path() / "a.txt") == "new a"; }, 20s)) << log();

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) p.signal(sig);
  // An empty result means that the process is still running after 800 ms, although it has received
  // all three signals.
  EXPECT_FALSE(p.wait(800ms)) << "ended with the copy half done: " << log();
  // Opening a pipe for writing without blocking fails when nobody has it open for reading. Success
  // therefore proves that the copy is still there, and a failure ends the test instead of hanging
  // it.
  int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << "the copy no longer reads its source: " << log();
  // The bytes and the close after them give the reader its data and then end of file, which lets
  // the copy go on.
  ASSERT_EQ(::write(fd, "piped", 5), 5);
  ::close(fd);
  auto st = p.wait(15s);
  ASSERT_TRUE(st) << log();
  EXPECT_EQ(*st, 0);
  // Files that come after the pipe are in place, so the copy ran to its end despite the signals.
  EXPECT_EQ(readFile(inst_.path() / "z.txt"), "new z");
  EXPECT_EQ(readFile(inst_.path() / "web/dist/index.html"), "new page");
  std::string text = log();
  // 15 is SIGTERM, the first of the three signals sent.
  EXPECT_NE(text.find("收到信号 15"), std::string::npos) << text;
  EXPECT_NE(text.find("更新已中止，新版本已就位，不再重启应用"), std::string::npos) << text;
  // The default is to restart, so the missing file shows that the stop took effect as soon as the
  // copy was done.
  EXPECT_FALSE(fs::exists(inst_.path() / "started.txt"));
}

TEST_F(HeadlessRun, StopSignalWhileWaitingChangesNothing) {
  // This process outlives the 5 seconds allowed below and the update would wait up to 60 for it,
  // so only the signal can end the run in time.
  ChildProcess old({.argv = {"sleep", "30"}});
  ChildProcess p({.argv = args(old.pid()), .workDir = inst_.path()});
  // Waits for the start line, so that the signal meets a run in progress and not a process that is
  // still starting up.
  ASSERT_TRUE(waitUntil([&] { return log().find("Updater 启动") != std::string::npos; }, 10s)) << p.err();
  p.signal(SIGTERM);
  auto st = p.wait(5s);
  ASSERT_TRUE(st) << "the wait ignored the signal: " << log();
  EXPECT_EQ(*st, 0);
  EXPECT_NE(log().find("更新已中止，未做任何更改"), std::string::npos) << log();
  EXPECT_EQ(readFile(inst_.path() / "config.yaml"), "mine");
  // No backup either: the stop came during the wait, which is before the first step that writes to
  // the installation.
  EXPECT_FALSE(fs::exists(inst_.path() / "Keldaro.bak"));
  EXPECT_FALSE(fs::exists(inst_.path() / "web/dist/index.html"));
  old.signal(SIGKILL);
}

}  // namespace
}  // namespace keldaro::test

// An update from end to end: `update` replaces a running Keldaro in a temporary installation and
// starts the new one. The old program runs headless; the restarted one gets no arguments, so it
// opens its window, on an Xvfb display. Both run in a network namespace of their own, where the
// default port is free.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "update/platform.h"

namespace keldaro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPort = 9961;
constexpr char kRuntimeAnswer[] =
    R"({"success":true,"data":{"version":"1.1.10","apiPort":9961,"mcpUrl":"http://127.0.0.1:9961/mcp"}})";

// Ends a process that is not our child (the restarted program belongs to nobody here).
struct Ender {
  pid_t pid = 0;
  ~Ender() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid) + "/exe"); }, 15s)) ::kill(pid, SIGKILL);
  }
};

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    ASSERT_TRUE(x_.ok());
  }
  std::string fetchInside(const std::string& path) const {
    ChildProcess curl({.argv = ns_.wrap({"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(kPort) + path})});
    curl.wait(10s);
    return curl.out();
  }
  int runtimePid() const {
    auto state = nlohmann::json::parse(readFile(inst_.path() / "runtime.json"), nullptr, false);
    return state.is_object() ? state.value("pid", 0) : 0;
  }
  std::string log() const { return readFile(inst_.path() / "update.log"); }
  void copyProgram(const fs::path& to) const {
    fs::create_directories(to.parent_path());
    ASSERT_TRUE(fs::copy_file(builtProgram(update::kMainExecutable), to));
    ::chmod(to.c_str(), 0755);
  }

  NetNamespace ns_;
  Xvfb x_;  // before the programs' owners: they end first
  TempDir inst_, home_;
};

TEST_F(UpdateInstall, ReplacesTheRunningProgramAndStartsTheNewBuild) {
  const fs::path exe = inst_.path() / update::kMainExecutable;
  const fs::path extracted = inst_.path() / "update_temp/extracted";
  copyProgram(exe);
  inst_.write("config.yaml", "server:\n  show_status_bar: false\n");
  inst_.write("data/keep.txt", "the user's data");
  inst_.write("web/dist/index.html", "old front end");
  inst_.write("web/dist/old-only.js", "gone with the old front end");

  auto old = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = ns_.wrap({"env", "-u", "DISPLAY", exe.string(), "-headless"}), .workDir = inst_.path()});
  ASSERT_TRUE(waitUntil([&] { return fetchInside("/api/v1/system/runtime") == kRuntimeAnswer; }, 15s)) << old->err();
  ASSERT_EQ(runtimePid(), old->pid());

  // The new build, unpacked where the update client puts it (after the start: a starting
  // program removes its work folder).
  copyProgram(extracted / update::kMainExecutable);
  inst_.write("update_temp/extracted/NEW_BUILD", "marker of the new tree");
  inst_.write("update_temp/extracted/web/dist/index.html", "new front end");
  inst_.write("update_temp/extracted/config.yaml", "server:\n  show_status_bar: true\n");
  inst_.write("update_temp/extracted/data/keep.txt", "must not reach the installation");

  // Started as the update client starts it, while the old program still runs.
  ChildProcess updater({.argv = ns_.wrap({"env", "DISPLAY=" + x_.display(),
                                          "XDG_CACHE_HOME=" + (home_.path() / "cache").string(),
                                          "XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                          builtProgram("update").string(), "--pid=" + std::to_string(old->pid()),
                                          "--old-exe=" + exe.string(), "--new-exe=" + (extracted / update::kMainExecutable).string(),
                                          "--new-dir=" + extracted.string(), "--restart=true", "--backup=true"}),
                        .workDir = inst_.path()});
  ASSERT_TRUE(waitUntil([&] { return log().find("Updater 启动: pid=") != std::string::npos; }, 15s)) << updater.err();
  EXPECT_FALSE(updater.wait(1s)) << log();
  EXPECT_EQ(log().find("已退出"), std::string::npos) << "went on while the old program ran: " << log();

  // The old program ends; the test does not reap it yet, so it stays a zombie meanwhile.
  old->signal(SIGTERM);
  Ender restarted;
  ASSERT_TRUE(waitUntil([&] { return runtimePid() != 0 && runtimePid() != old->pid(); }, 30s)) << log();
  restarted.pid = runtimePid();
  ASSERT_TRUE(waitUntil([&] { return fetchInside("/api/v1/system/runtime") == kRuntimeAnswer; }, 20s))
      << fetchInside("/api/v1/system/runtime") << log();

  // The version route of the new process answers for this platform.
  EXPECT_EQ(fetchInside("/api/v1/update/version"),
            std::string(R"({"code":0,"data":{"version":"1.1.10","os":")") + update::kPlatformOs + R"(","arch":")" +
                update::kPlatformArch + R"("}})");

  auto st = updater.wait(20s);
  ASSERT_TRUE(st) << log();
  EXPECT_EQ(*st, 0) << updater.err();
  EXPECT_EQ(old->wait(0ms), 0) << "the old program should have ended cleanly";

  // The new tree is in place, the installation's own files are not overwritten.
  EXPECT_EQ(readFile(inst_.path() / "NEW_BUILD"), "marker of the new tree");
  EXPECT_EQ(readFile(inst_.path() / "web/dist/index.html"), "new front end");
  EXPECT_FALSE(fs::exists(inst_.path() / "web/dist/old-only.js"));
  EXPECT_EQ(readFile(inst_.path() / "config.yaml"), "server:\n  show_status_bar: false\n");
  EXPECT_EQ(readFile(inst_.path() / "data/keep.txt"), "the user's data");
  EXPECT_EQ(fs::file_size(exe.string() + ".bak"), fs::file_size(builtProgram(update::kMainExecutable)));

  // The restarted program runs in the installation folder, so it removed the work folder, and
  // holds none of the updater's files.
  const std::string proc = "/proc/" + std::to_string(restarted.pid);
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), inst_.path());
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(inst_.path() / "update_temp"); }, 10s));
  for (const auto& fd : fs::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(fd.path(), ec).string();
    EXPECT_EQ(target.find("update.log"), std::string::npos) << fd.path() << " -> " << target;
  }

  std::string text = log();
  for (std::string line : {"进程 " + std::to_string(old->pid()) + " 已退出", "已备份旧二进制到 " + exe.string() + ".bak",
                           "已从 " + extracted.string() + " 同步整个新版本目录到 " + inst_.path().string(),
                           "已启动新应用: " + exe.string(), std::string("Keldaro Updater 完成")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace keldaro::test

/*
 * Covers the two halves of handing over to an installer: starting it and then ending this process
 * a little later. A shell script stands in for the installer and writes down what it was given, so
 * the test reads its files back once the child has been reaped. The delayed exit runs against the
 * real clock with a harmless counter as its action.
 */
#include "update/launch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "update/delayed_exit.h"
#include "update/test_archives.h"

namespace keldaro::update {
namespace {

namespace fs = std::filesystem;

// Existence is checked before the deadline, so a file already there counts even with a zero limit.
// It says nothing about the content being complete; the caller here has already waited for the
// writing process to end.
bool waitForFile(const fs::path& path, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(StartInstaller, RunsInItsFolderWithTheArgumentsAndNoInheritedDescriptors) {
  test::TempDir dir;
  fs::path program = dir.write("app/update", test::kRecordingUpdater);
  // The script is started directly through its `#!` line, which needs the execute bit.
  fs::permissions(program, fs::perms::owner_all);
  // A listener and a pipe opened without close-on-exec, as a careless library would.
  test::TestServer server([](http::Router&) {});
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  int leakySocket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leakySocket, 0);

  struct stat pipeStat {};
  // Both ends of a pipe share one inode, and /proc shows each as `pipe:[inode]`, so this single
  // name detects either end in the child.
  ASSERT_EQ(::fstat(leaky[0], &pipeStat), 0);
  const std::string leakyPipe = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";
  auto pid = startInstaller({.program = program, .args = {"--pid=1", "--old-exe=/a b"}, .workingDir = dir.path() / "app"});
  ASSERT_TRUE(pid) << pid.error().message();
  int status = -1;
  // waitpid accepts only a child of this process, and once it returns the script has finished
  // writing its records.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(leakySocket);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(waitForFile(program.string() + ".fds", std::chrono::seconds(5)));
  EXPECT_EQ(test::readFile(program.string() + ".args"), "--pid=1\n--old-exe=/a b\n");
  EXPECT_EQ(test::readFile(program.string() + ".cwd"), (dir.path() / "app").string() + "\n");
  std::istringstream fds(test::readFile(program.string() + ".fds"));
  for (std::string line; std::getline(fds, line);) {
    // stoi stops at the space, so "7 socket:[123]" gives 7. Descriptors 0 to 2 are skipped, since
    // the test does not prescribe what they name.
    int fd = std::stoi(line);
    if (fd <= 2) continue;
    EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
    // The shell's own command substitutions are pipes too: only ours must be absent.
    EXPECT_EQ(line.find(leakyPipe), std::string::npos) << line;
  }
}

TEST(StartInstaller, AProgramThatCannotStartIsAnError) {
  test::TempDir dir;
  auto pid = startInstaller({.program = dir.path() / "update", .args = {}, .workingDir = dir.path()});
  ASSERT_FALSE(pid);
  EXPECT_NE(pid.error().message().find("update"), std::string::npos) << pid.error().message();
}

TEST(DelayedExit, RunsOnceAfterTheDelayAndNotAfterDestruction) {
  std::atomic<int> runs = 0;
  std::chrono::steady_clock::time_point ranAt;
  auto start = std::chrono::steady_clock::now();
  {
    DelayedExit exit([&] {
      ranAt = std::chrono::steady_clock::now();
      ++runs;
    });
    ASSERT_TRUE(exit.schedule(std::chrono::milliseconds(200), ::getpid()));
    // A second call while one is pending succeeds but must not bring the exit forward: the checks
    // below want one run, no earlier than 200 ms.
    ASSERT_TRUE(exit.schedule(std::chrono::milliseconds(1), ::getpid()));
    auto deadline = start + std::chrono::seconds(5);
    while (!exit.fired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(exit.fired());
  }
  EXPECT_EQ(runs, 1);
  EXPECT_GE(ranAt - start, std::chrono::milliseconds(200));

  {
    // Destroyed with 30 seconds still to go, so the pending action must be dropped, leaving the
    // count at 1.
    DelayedExit cancelled([&] { ++runs; });
    ASSERT_TRUE(cancelled.schedule(std::chrono::seconds(30), ::getpid()));
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace keldaro::update

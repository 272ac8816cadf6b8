// Starting the main program again: its folder, its standard streams and what it inherits.
#include "restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reaps `pid` within `timeout`; its exit status, or -1.
int reap(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  bool done = test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UpdaterRestart, StartsInItsOwnFolderWithNothingOfOursOpen) {
  test::TempDir inst, elsewhere;
  // What the started program sees: its folder, its arguments and every descriptor it holds.
  fs::path program = inst.write("Keldaro",
                                "#!/bin/sh\n"
                                "pwd > seen.txt\n"
                                "echo \"args=$#\" >> seen.txt\n"
                                "ls -l /proc/$$/fd >> seen.txt\n"
                                "echo done >> seen.txt\n");
  ::chmod(program.c_str(), 0755);
  // A descriptor of ours without close-on-exec, as libraries leave them.
  fs::path leaked = elsewhere.write("leaked-file", "x");
  int fd = ::open(leaked.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  auto command = restartCommand(program);
  EXPECT_EQ(command.program, program);
  EXPECT_EQ(command.workDir, inst.path());
  auto pid = startDetached(command);
  ::close(fd);
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(reap(*pid, 10s), 0);

  std::string seen = test::readFile(inst.path() / "seen.txt");
  ASSERT_NE(seen.find("done"), std::string::npos) << seen;
  EXPECT_EQ(seen.substr(0, seen.find('\n')), inst.path().string());
  EXPECT_NE(seen.find("args=0"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("leaked-file"), std::string::npos) << seen;
  EXPECT_NE(seen.find("0 -> /dev/null"), std::string::npos) << seen;
  EXPECT_NE(seen.find("1 -> /dev/null"), std::string::npos) << seen;
  EXPECT_NE(seen.find("2 -> /dev/null"), std::string::npos) << seen;
}

TEST(UpdaterRestart, AMissingOrNonExecutableProgramIsAnError) {
  test::TempDir inst;
  fs::path notExecutable = inst.write("Keldaro", "#!/bin/sh\n");
  ::chmod(notExecutable.c_str(), 0644);
  for (const fs::path& program : {inst.path() / "nosuch", notExecutable}) {
    auto pid = startDetached(restartCommand(program));
    ASSERT_FALSE(pid) << program;
    EXPECT_NE(pid.error().message().find(program.string()), std::string::npos) << pid.error().message();
  }
}

}  // namespace
}  // namespace keldaro::updater

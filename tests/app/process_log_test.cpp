// The process log to a file through the process's writer, as release mode runs it, and the exit
// that skips destructors: what was queued must be in the files when the process is gone.
#include "app/process_log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "app/log_writer.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::app {
namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 3000;

using test::linesOf;

// The child's whole life: log from many threads to the file and to a second target through the
// same writer, then leave the way exitProcess does, with flushLog and _Exit.
[[noreturn]] void childLogsAndExits(const std::filesystem::path& dir) {
  if (!logToFile(dir / "Keldaro.log")) std::_Exit(3);
  int fd = ::open((dir / "audit.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::_Exit(4);
  auto audit = std::make_shared<LogWriter::Target>(fd, true, "audit.log", true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &audit] {
      for (int i = 0; i < kPerThread; ++i) {
        spdlog::info("[Test] {} {}", t, i);
        logWriter().append(audit, "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}\n");
      }
    });
  }
  for (auto& t : threads) t.join();
  std::fputs("native\n", stderr);  // standard error lands in the log file too
  flushLog();
  std::_Exit(0);
}

TEST(ProcessLog, ExitWithoutDestructorsStillWritesEveryQueuedLineOfBothLogs) {
  test::TempDir dir;
  // A child of its own, so the writer it uses starts and dies there: a fork keeps no threads.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) childLogsAndExits(dir.path());
  int status = -1;
  bool ended = test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not exit";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[Test\] (\d+) (\d+)$)");
  std::map<int, int> next;
  int native = 0;
  for (const auto& line : linesOf(test::readFile(dir.path() / "Keldaro.log"))) {
    if (line == "native") {
      ++native;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    int i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]++) << "thread " << t;
  }
  EXPECT_EQ(native, 1);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;

  std::map<int, int> nextAudit;
  for (const auto& line : linesOf(test::readFile(dir.path() / "audit.log"))) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"t\":%d,\"i\":%d}", &t, &i), 2) << line;
    ASSERT_EQ(i, nextAudit[t]++) << "thread " << t;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextAudit[t], kPerThread) << "thread " << t;
}

}  // namespace
}  // namespace keldaro::app

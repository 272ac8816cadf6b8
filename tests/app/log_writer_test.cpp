// The background log writer on real files and pipes: whole lines in per-thread order, everything
// out on flush and on destruction, and a stuck or failing file that never holds a caller for long.
#include "app/log_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::app {
namespace {

namespace chr = std::chrono;
using Target = LogWriter::Target;

std::shared_ptr<Target> openTarget(const std::filesystem::path& path, bool wholeRecords = true) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  return std::make_shared<Target>(fd, true, path.string(), wholeRecords);
}

using test::linesOf;

auto soon() { return chr::steady_clock::now() + chr::seconds(10); }

// Many threads into two files at once, with a bound small enough that the queue fills and the
// appenders wait on it: every line arrives whole, in its thread's order, in its own file only.
TEST(LogWriter, LinesFromManyThreadsArriveWholeAndInPerThreadOrder) {
  test::TempDir dir;
  constexpr int kThreads = 16;
  constexpr int kPerThread = 2000;
  // The appenders may wait as long as it takes: this test is about order, not drops.
  LogWriter writer({.maxQueuedBytes = 16 << 10, .fullWait = chr::seconds(30)});
  auto a = openTarget(dir.path() / "a.log");
  auto b = openTarget(dir.path() / "b.log");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Lines of varied length, some longer than a pipe's atomic write.
        std::string pad(static_cast<std::size_t>((i * 37 + t) % 5000), 'x');
        writer.append(i % 3 ? a : b, fmt::format("{} {} {} {}\n", i % 3 ? 'a' : 'b', t, i, pad));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(writer.flush(soon()));
  EXPECT_EQ(a->dropped() + b->dropped() + a->failed() + b->failed(), 0u);

  for (auto [name, tag] : {std::pair{"a.log", 'a'}, std::pair{"b.log", 'b'}}) {
    SCOPED_TRACE(name);
    std::map<int, int> next;  // thread → the next index it must show
    std::size_t count = 0;
    for (const auto& line : linesOf(test::readFile(dir.path() / name))) {
      int t = -1;
      int i = -1;
      char seen = 0;
      int used = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%c %d %d %n", &seen, &t, &i, &used), 3) << line.substr(0, 40);
      ASSERT_EQ(seen, tag) << line.substr(0, 40);
      ASSERT_EQ(line.size() - static_cast<std::size_t>(used), static_cast<std::size_t>((i * 37 + t) % 5000))
          << "cut line " << t << " " << i;
      // The next index of this thread that goes to this file.
      int& want = next[t];
      while ((want % 3 != 0) != (tag == 'a')) ++want;
      ASSERT_EQ(i, want) << "thread " << t;
      ++want;
      ++count;
    }
    std::size_t expected = 0;
    for (int i = 0; i < kPerThread; ++i) expected += (i % 3 != 0) == (tag == 'a');
    EXPECT_EQ(count, expected * kThreads);
  }
}

TEST(LogWriter, DestructionWritesEverythingQueued) {
  test::TempDir dir;
  auto path = dir.path() / "exit.log";
  {
    LogWriter writer;
    auto target = openTarget(path);
    for (int i = 0; i < 10000; ++i) writer.append(target, fmt::format("line {}\n", i));
  }  // no flush: the destructor owes the lines
  auto lines = linesOf(test::readFile(path));
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines.back(), "line 9999");
}

// A writer that let go of its file still writes the lines queued for it: the descriptor lives as
// long as they do, and no other file opened meanwhile under its number receives them.
TEST(LogWriter, QueuedLinesOutliveTheirTargetsOwner) {
  test::TempDir dir;
  LogWriter writer;
  {
    auto target = openTarget(dir.path() / "gone.log");
    for (int i = 0; i < 1000; ++i) writer.append(target, fmt::format("gone {}\n", i));
  }
  auto other = openTarget(dir.path() / "other.log");
  writer.append(other, "other\n");
  ASSERT_TRUE(writer.flush(soon()));
  EXPECT_EQ(linesOf(test::readFile(dir.path() / "gone.log")).size(), 1000u);
  EXPECT_EQ(test::readFile(dir.path() / "other.log"), "other\n");
}

// A pipe nobody reads stands in for a stuck disk: the writer blocks in write(2) on it. The
// callers go on after at most the brief wait, the drops are counted and reported, and once the
// disk moves again the lines that were taken arrive whole and in order.
TEST(LogWriter, StuckFileNeverHoldsCallersAndDropsAreCountedAndReported) {
  test::LogCapture captured;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto stuck = std::make_shared<Target>(fds[1], true, "stuck pipe", false);
  LogWriter writer({.maxQueuedBytes = 64 << 10, .fullWait = chr::milliseconds(50)});

  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;  // ~1.6 MiB: far past the pipe and the bound
  std::atomic<int> finished = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) writer.append(stuck, fmt::format("{:03d} {:06d} {}\n", t, i, std::string(80, 'y')));
      ++finished;
    });
  }
  bool allReturned = test::waitUntil([&] { return finished == kThreads; }, chr::seconds(20));
  EXPECT_TRUE(allReturned) << "appenders held by a stuck file";
  EXPECT_GT(stuck->dropped(), 0u);
  EXPECT_FALSE(writer.flush(chr::steady_clock::now() + chr::milliseconds(50))) << "a stuck file cannot be flushed";

  // Unstick it: drain the pipe until the writer has caught up.
  std::string text;
  std::atomic<bool> draining = true;
  std::thread reader([&] {
    char buf[65536];
    // Told to stop, it still empties the pipe: what the last flush wrote may not be read yet.
    while (true) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) {
        if (!draining) break;
        continue;
      }
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  ASSERT_TRUE(writer.flush(soon()));
  for (auto& t : threads) t.join();
  // One more line reaches the target after the reports' pause, so the count is reported.
  EXPECT_TRUE(test::waitUntil([&] {
    writer.append(stuck, "tick\n");
    return captured.text().find("[Log] queue full: ") != std::string::npos;
  }, chr::seconds(5))) << captured.text();
  ASSERT_TRUE(writer.flush(soon()));
  writer.append(stuck, "last\n");
  ASSERT_TRUE(writer.flush(soon()));
  draining = false;  // every line is in the pipe now
  reader.join();
  ::close(fds[0]);

  std::map<int, int> last;
  uint64_t taken = 0;
  for (const auto& line : linesOf(text)) {
    if (line == "tick" || line == "last") continue;
    ASSERT_EQ(line.size(), 3u + 1 + 6 + 1 + 80) << line;
    int t = std::stoi(line.substr(0, 3));
    int i = std::stoi(line.substr(4, 6));
    auto it = last.find(t);
    if (it != last.end()) {
      ASSERT_GT(i, it->second) << "thread " << t;
    }
    last[t] = i;
    ++taken;
  }
  EXPECT_EQ(taken + stuck->dropped(), uint64_t(kThreads) * kPerThread);
  EXPECT_NE(captured.text().find(fmt::format("[Log] queue full: ")), std::string::npos);
  EXPECT_NE(captured.text().find("lines for stuck pipe dropped"), std::string::npos) << captured.text();
}

// A full disk: every write fails. Callers are never held, the losses are counted and reported,
// and a healthy file beside it gets all of its lines.
TEST(LogWriter, FailingFileLosesOnlyItsOwnLinesAndSaysSo) {
  test::LogCapture captured;
  test::TempDir dir;
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto failing = std::make_shared<Target>(full, true, "/dev/full", true);
  auto good = openTarget(dir.path() / "good.log");
  LogWriter writer;
  for (int i = 0; i < 500; ++i) {
    writer.append(failing, fmt::format("lost {}\n", i));
    writer.append(good, fmt::format("kept {}\n", i));
  }
  ASSERT_TRUE(writer.flush(soon()));
  EXPECT_EQ(failing->failed(), 500u);
  EXPECT_EQ(good->failed(), 0u);
  auto lines = linesOf(test::readFile(dir.path() / "good.log"));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines[499], "kept 499");
  EXPECT_NE(captured.text().find("[Log] write to /dev/full failed: "), std::string::npos) << captured.text();
}

// A line longer than the whole bound still goes out rather than waiting for room forever.
TEST(LogWriter, LineLongerThanTheBoundIsWritten) {
  test::TempDir dir;
  LogWriter writer({.maxQueuedBytes = 1024, .fullWait = chr::milliseconds(10)});
  auto target = openTarget(dir.path() / "long.log");
  std::string huge(64 << 10, 'z');
  huge += '\n';
  writer.append(target, huge);
  ASSERT_TRUE(writer.flush(soon()));
  EXPECT_EQ(test::readFile(dir.path() / "long.log"), huge);
  EXPECT_EQ(target->dropped(), 0u);
}

}  // namespace
}  // namespace keldaro::app

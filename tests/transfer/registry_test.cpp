/*
 * Pins the life of a transfer task: registration, progress reports, one final end and removal
 * after a delay. Most tests share a fixture whose clock moves only on request, so speeds and due
 * times are exact, while the registry's own clean-up thread still needs real time to notice a
 * change. Cancellation gets the closest attention, since its action runs outside the lock and
 * races with the worker's own end. The last tests use the real clock, count threads and let many
 * threads compete for the same tasks.
 */
#include "transfer/registry.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_counts.h"
#include "support/wait.h"
#include "transfer/manual_clock.h"

namespace keldaro::transfer {
namespace {

using namespace std::chrono_literals;

// A registry on a clock the test moves.
class Registry : public ::testing::Test {
 protected:
  // Registers a task with an optional cancel action; a total of 0 means the size is unknown. The
  // ASSERT ends only this helper, so a test continues after a failed registration, with the
  // failure recorded.
  void add(const std::string& id, int64_t totalSize = 0, CancelFunc cancel = {}) {
    auto added = registry_.registerTask(
        {.id = id, .name = "a.bin", .direction = "upload", .totalSize = totalSize, .cancel = std::move(cancel)});
    ASSERT_TRUE(added) << added.error().message();
  }
  TransferStatus status(const std::string& id) {
    auto s = registry_.get(id);
    EXPECT_TRUE(s) << id;
    // A missing task yields a default status, so the test reports the failure and goes on instead
    // of reading an empty result.
    return s.value_or(TransferStatus{});
  }

  // Must stay before the registry: the clean-up thread reads this clock through a pointer, and
  // reverse destruction ends the registry first.
  test::ManualClock clock_;
  TransferRegistry registry_{{.clock = clock_.clock()}};
};

// Waits, with a deadline, for code that must return; a hang is a deadlock, and the process
// ends rather than blocking the suite until its time-out.
template <class F>
void mustReturn(F fn, const char* what) {
  // Runs on its own thread, so the deadline can be watched from here.
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(5s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not return within 5 s\n", what);
    // Returning or throwing would not help: the future's destructor waits for the stuck thread.
    // Ending the process at once skips it.
    std::_Exit(1);
  }
  // Rethrows whatever the function threw, which would otherwise be lost.
  done.get();
}

TEST_F(Registry, RegisteredTaskStartsProcessingAtZeroSpeed) {
  add("t1", 4096);
  auto s = status("t1");
  EXPECT_EQ(s.id, "t1");
  EXPECT_EQ(s.name, "a.bin");
  EXPECT_EQ(s.direction, "upload");
  EXPECT_EQ(s.totalSize, 4096);
  EXPECT_EQ(s.transferred, 0);
  EXPECT_EQ(s.progress, 0);
  EXPECT_EQ(s.speed, "0 B/s");
  EXPECT_EQ(s.status, TransferState::Processing);
  EXPECT_EQ(s.error, "");
  // The start time comes from the injected clock, which has not moved since the registration.
  EXPECT_EQ(s.startTime, clock_.now());
}

// Speed is the running total divided by the time since registration: 10240 bytes after 10 s give
// 1.0 KB/s, though the last 9 s added nothing. A byte report derives the percentage from the total
// when one is known, and a percent report stores the one it is given. The two also format
// differently: 512 bytes in a second read "512.0 B/s" style from the first and "512 B/s" from the
// second.
TEST_F(Registry, ProgressAndSpeedArithmetic) {
  enum class Op { Bytes, Percent, Total };  // updateProgress, updateTransferProgress, setTotalSize
  struct Step {
    std::chrono::nanoseconds after;  // since the previous step
    Op op;
    // The bytes sent so far or the new total, depending on the operation; it is not an increment.
    int64_t value;
    double percent = 0;
  };
  struct Case {
    const char* name;
    int64_t totalSize;
    std::vector<Step> steps;
    int64_t transferred;
    double progress;
    const char* speed;
  } const cases[] = {
      {"HalfOfTotalInOneSecond", 2048, {{1s, Op::Bytes, 1024}}, 1024, 50, "1.0 KB/s"},
      {"JustBelowAKilobyte", 4096, {{1s, Op::Bytes, 1023}}, 1023, 1023.0 / 4096 * 100, "1023.0 B/s"},
      {"AMegabytePerSecond", 1 << 20, {{1s, Op::Bytes, 1 << 20}}, 1 << 20, 100, "1.0 MB/s"},
      {"FractionalSeconds", 0, {{500ms, Op::Bytes, 512}}, 512, 0, "1.0 KB/s"},
      {"AverageSinceRegistrationNotSinceLastReport", 0,
       {{1s, Op::Bytes, 10240}, {9s, Op::Bytes, 10240}}, 10240, 0, "1.0 KB/s"},
      {"ProgressIsNotClamped", 100, {{1s, Op::Bytes, 150}}, 150, 150, "150.0 B/s"},
      {"UnknownTotalLeavesProgress", 0, {{1s, Op::Percent, 100, 40}, {1s, Op::Bytes, 400}}, 400, 40, "200.0 B/s"},
      {"NoElapsedTimeLeavesSpeed", 100, {{0s, Op::Bytes, 50}}, 50, 50, "0 B/s"},
      {"TotalSetLater", 0, {{1s, Op::Total, 1000}, {1s, Op::Bytes, 250}}, 250, 25, "125.0 B/s"},
      {"PercentAsGivenAndWholeBytes", 0, {{1s, Op::Percent, 512, 12.5}}, 512, 12.5, "512 B/s"},
      {"PercentSpeedInFileSizeUnits", 1 << 20, {{2s, Op::Percent, 3072, 1}}, 3072, 1, "1.5 KB/s"},
      {"PercentSpeedTruncates", 0, {{3s, Op::Percent, 1000, 0}}, 1000, 0, "333 B/s"},
      {"PercentWithNoElapsedTimeLeavesSpeed", 0, {{0s, Op::Percent, 10, 5}}, 10, 5, "0 B/s"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry and the clock are shared by all rows. A new id starts a task at the clock's
    // present time, so the hours or seconds of earlier rows do not count in its average.
    std::string id = "case-" + std::to_string(n++);
    add(id, c.totalSize);
    for (const auto& step : c.steps) {
      // The clock moves before the report, since the registry computes the speed at the moment of
      // the call.
      clock_.advance(step.after);
      switch (step.op) {
        case Op::Bytes: registry_.updateProgress(id, step.value); break;
        case Op::Percent: registry_.updateTransferProgress(id, step.value, step.percent); break;
        case Op::Total: registry_.setTotalSize(id, step.value); break;
      }
    }
    auto s = status(id);
    EXPECT_EQ(s.transferred, c.transferred);
    EXPECT_DOUBLE_EQ(s.progress, c.progress);
    EXPECT_EQ(s.speed, c.speed);
  }
}

// Tries all 16 ordered pairs of ends, the same end twice included. The first must win, and neither
// the second nor a late report may alter a field.
TEST_F(Registry, EndsAreFinalAndFreezeTheTask) {
  enum class End { Complete, CompleteKeeping, Fail, Cancel };
  // Brings the four calls to one answer: did this call end the task? A cancel counts only when it
  // returns Cancelled, not AlreadyEnded.
  auto end = [&](const std::string& id, End how) {
    switch (how) {
      case End::Complete: return registry_.completeUploadTask(id, 777);
      case End::CompleteKeeping: return registry_.completeKeepingProgress(id);
      case End::Fail: return registry_.failTransfer(id, "传输失败: boom");
      case End::Cancel: return registry_.cancel(id) == CancelOutcome::Cancelled;
    }
    return false;
  };
  struct Expect {
    TransferState state;
    const char* error;
    int64_t transferred;
    double progress;
    const char* speed;
  };
  // What the first end leaves after 100 of 1000 bytes in one second, which is 10 percent at 100.0
  // B/s. A plain completion takes the caller's 777 bytes and clears the speed; the keeping one
  // leaves both alone and raises only the progress to 100. A failure or cancel keeps all three
  // figures.
  auto expected = [](End how) {
    switch (how) {
      case End::Complete: return Expect{TransferState::Completed, "", 777, 100, ""};
      case End::CompleteKeeping: return Expect{TransferState::Completed, "", 100, 100, "100.0 B/s"};
      case End::Fail: return Expect{TransferState::Failed, "传输失败: boom", 100, 10, "100.0 B/s"};
      case End::Cancel: return Expect{TransferState::Cancelled, "用户取消", 100, 10, "100.0 B/s"};
    }
    return Expect{};
  };
  const End ends[] = {End::Complete, End::CompleteKeeping, End::Fail, End::Cancel};
  int n = 0;
  for (End first : ends) {
    for (End second : ends) {
      std::string id = "end-" + std::to_string(n++);
      SCOPED_TRACE(id);
      int cancels = 0;
      // Counts calls rather than noting one, so a second run for the Cancel, Cancel pair would
      // show.
      add(id, 1000, [&cancels] { ++cancels; });
      clock_.advance(1s);
      registry_.updateProgress(id, 100);
      EXPECT_TRUE(end(id, first));
      EXPECT_FALSE(end(id, second)) << "a second end changed an ended task";
      // Late reports of the worker change nothing either.
      clock_.advance(1s);
      registry_.updateProgress(id, 500);
      registry_.updateTransferProgress(id, 600, 60);
      registry_.setTotalSize(id, 5);
      auto s = status(id);
      auto want = expected(first);
      EXPECT_EQ(s.status, want.state);
      EXPECT_EQ(s.error, want.error);
      EXPECT_EQ(s.transferred, want.transferred);
      EXPECT_DOUBLE_EQ(s.progress, want.progress);
      EXPECT_EQ(s.speed, want.speed);
      EXPECT_EQ(s.totalSize, 1000);
      EXPECT_EQ(cancels, first == End::Cancel ? 1 : 0) << "the cancel action runs only for a cancel of a running task";
      // Stays false for a task that completed or failed first, even after a later cancel attempt.
      EXPECT_EQ(registry_.isTransferCancelled(id), first == End::Cancel);
    }
  }
}

// A worker may report on a task that is no longer there, so each operation has to accept an
// unknown id. A cancel action offered for one is dropped without being run.
TEST_F(Registry, MissingTaskIsANoOpForEveryOperation) {
  registry_.updateProgress("none", 1);
  registry_.updateTransferProgress("none", 1, 1);
  registry_.setTotalSize("none", 1);
  EXPECT_FALSE(registry_.completeUploadTask("none", 1));
  EXPECT_FALSE(registry_.completeKeepingProgress("none"));
  EXPECT_FALSE(registry_.failTransfer("none", "x"));
  EXPECT_EQ(registry_.cancel("none"), CancelOutcome::NotFound);
  EXPECT_FALSE(registry_.isTransferCancelled("none"));
  bool ran = false;
  EXPECT_FALSE(registry_.setCancelFunc("none", [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(registry_.get("none"));
  EXPECT_TRUE(registry_.list().empty());
}

// The refused registration must leave no trace: name, total and progress stay, and so does the
// first cancel action. The final cancel proves the last point by running the first action and not
// the second.
TEST_F(Registry, RegisteringARunningIdFailsAndLeavesTheRunningTask) {
  int firstCancels = 0;
  add("up-1", 10, [&] { ++firstCancels; });
  registry_.updateProgress("up-1", 5);
  bool secondRan = false;
  auto again = registry_.registerTask({.id = "up-1", .name = "other.bin", .direction = "upload", .totalSize = 99,
                                       .cancel = [&] { secondRan = true; }});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::TargetExists));
  EXPECT_EQ(again.error().message(), "传输任务已存在: up-1");
  EXPECT_FALSE(registry_.registerUploadTask("up-1", "other.bin", 99));
  auto s = status("up-1");
  EXPECT_EQ(s.name, "a.bin");
  EXPECT_EQ(s.totalSize, 10);
  EXPECT_EQ(s.transferred, 5);
  EXPECT_EQ(registry_.cancel("up-1"), CancelOutcome::Cancelled);
  EXPECT_EQ(firstCancels, 1);
  EXPECT_FALSE(secondRan);
}

// An ended task gives up its id before its clean-up is due. The new one starts afresh, with no
// error and the current time as its start, and takes the old one's place in the list instead of
// standing beside it.
TEST_F(Registry, RegisteringAnEndedIdReplacesIt) {
  add("up-1", 10);
  ASSERT_TRUE(registry_.failTransfer("up-1", "boom"));
  clock_.advance(5s);
  auto token = registry_.registerUploadTask("up-1", "b.bin", 20);
  ASSERT_TRUE(token);
  auto s = status("up-1");
  EXPECT_EQ(s.name, "b.bin");
  EXPECT_EQ(s.totalSize, 20);
  EXPECT_EQ(s.status, TransferState::Processing);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.speed, "0 B/s");
  EXPECT_EQ(s.startTime, clock_.now());
  EXPECT_EQ(registry_.list().size(), 1u);
}

// registerUploadTask supplies the cancel action itself and hands out a stop token for the worker
// to watch. A second cancel finds the task ended, and the token stays stopped.
TEST_F(Registry, UploadTaskCancelFiresItsTokenOnce) {
  auto token = registry_.registerUploadTask("up-1", "a.bin", 10);
  ASSERT_TRUE(token);
  EXPECT_EQ(status("up-1").direction, "upload");
  EXPECT_FALSE(token->stop_requested());
  EXPECT_EQ(registry_.cancel("up-1"), CancelOutcome::Cancelled);
  EXPECT_TRUE(token->stop_requested());
  EXPECT_EQ(registry_.cancel("up-1"), CancelOutcome::AlreadyEnded);
  EXPECT_TRUE(token->stop_requested());
}

TEST_F(Registry, CancelActionRunsOutsideTheLockAndMayCallBack) {
  std::optional<TransferStatus> seen;
  // Starts as true so that the check below fails if the action did not run at all.
  bool failedInside = true;
  add("t1", 10, [&] {
    // Every one of these takes the lock; under it they would deadlock.
    seen = registry_.get("t1");
    failedInside = registry_.failTransfer("t1", "closed under the copy");
    registry_.updateProgress("t1", 9);
    (void)registry_.list();
  });
  CancelOutcome outcome{};
  // Under a deadline, because an action run with the lock held would block on its first call back
  // into the registry.
  mustReturn([&] { outcome = registry_.cancel("t1"); }, "cancel with a cancel action calling back");
  EXPECT_EQ(outcome, CancelOutcome::Cancelled);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, TransferState::Cancelled) << "the state is set before the action runs";
  EXPECT_FALSE(failedInside) << "the copy's failure after a cancel must not overwrite it";
  EXPECT_EQ(status("t1").error, "用户取消");
}

// Eight threads cancel one task. Exactly one may be told Cancelled, and that same count must match
// the runs of the action.
TEST_F(Registry, RacingCancelsRunTheActionOnce) {
  std::atomic<int> runs = 0;
  add("t1", 10, [&] { ++runs; });
  std::atomic<int> cancelled = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (registry_.cancel("t1") == CancelOutcome::Cancelled) ++cancelled;
    });
  }
  // Destroying a jthread joins it, so both counters are final when they are read.
  threads.clear();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(cancelled, 1);
}

// Covers the gap between registering a task and having something to stop. On a running task the
// action is stored and the call returns true. On a cancelled one it runs at once and the call
// returns false, which tells the worker not to go on. On a completed one it is dropped, also with
// false.
TEST_F(Registry, CancelFuncInstalledLateRunsAtOnceWhenAlreadyCancelled) {
  add("t1");
  int runs = 0;
  EXPECT_TRUE(registry_.setCancelFunc("t1", [&] { ++runs; }));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(registry_.cancel("t1"), CancelOutcome::Cancelled);
  EXPECT_EQ(runs, 1);

  add("t2");
  ASSERT_EQ(registry_.cancel("t2"), CancelOutcome::Cancelled);
  bool ran = false;
  // The action asks the registry for the state, so it needs the lock free, and it must already see
  // the task as cancelled.
  mustReturn([&] { EXPECT_FALSE(registry_.setCancelFunc("t2", [&] { ran = registry_.isTransferCancelled("t2"); })); },
             "setCancelFunc on a cancelled task");
  EXPECT_TRUE(ran);

  add("t3");
  ASSERT_TRUE(registry_.completeUploadTask("t3", 1));
  bool ranOnEnded = false;
  EXPECT_FALSE(registry_.setCancelFunc("t3", [&] { ranOnEnded = true; }));
  EXPECT_FALSE(ranOnEnded) << "a completed transfer has nothing to stop";
}

// The clean-up thread looks at an injected clock at least once a second, so these wait up to a
// few seconds of real time for it.
TEST_F(Registry, EndedTaskIsRemoved300SecondsAfterItsEnd) {
  add("early");
  add("late");
  add("running");
  // Ends at 0 s on the test's clock, so it is due at 300 s; "late" ends at 1 s and is due at 301
  // s.
  ASSERT_TRUE(registry_.completeUploadTask("early", 1));
  clock_.advance(1s);
  ASSERT_EQ(registry_.cancel("late"), CancelOutcome::Cancelled);
  clock_.advance(299s + 500ms);  // "early" is due, "late" half a second later
  ASSERT_TRUE(test::waitUntil([&] { return !registry_.get("early"); }));
  // The pass that removed "early" looked at "late" and kept it: it is not due yet.
  EXPECT_TRUE(registry_.get("late"));
  // Brings the clock to 301 s exactly; a task is removed once its full delay has passed, not only
  // after it.
  clock_.advance(500ms);
  ASSERT_TRUE(test::waitUntil([&] { return !registry_.get("late"); }));
  clock_.advance(1h);
  ASSERT_TRUE(test::waitUntil([&] { return registry_.list().size() == 1; }));
  EXPECT_EQ(status("running").status, TransferState::Processing) << "a running task is never cleaned up";
}

// An agent's upload cannot be stopped: the cancel marks it, the upload goes on, and what it does
// next is still recorded, its end too; the clean-up counts from that end, not from the mark.
TEST_F(Registry, TaskRunningThroughACancelRecordsItsProgressAndEnd) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fails" : "completes");
    const std::string id = fails ? "agent-fail" : "agent-done";
    // With runsThroughCancel a cancel is a mark and not an end, so later reports and one real end
    // are still accepted. With reportsSpeed off the speed stays empty from the start.
    ASSERT_TRUE(registry_.registerTask({.id = id, .name = "big.bin", .direction = "upload", .totalSize = 200,
                                        .runsThroughCancel = true,
                                        .reportsSpeed = false}));
    EXPECT_EQ(status(id).speed, "");
    clock_.advance(1s);
    registry_.updateProgress(id, 50);
    EXPECT_EQ(status(id).speed, "") << "never reported";
    ASSERT_EQ(registry_.cancel(id), CancelOutcome::Cancelled);
    EXPECT_EQ(status(id).status, TransferState::Cancelled);
    registry_.updateProgress(id, 100);
    EXPECT_EQ(status(id).transferred, 100);
    // 100 of 200 bytes: the percentage is still computed after the mark.
    EXPECT_DOUBLE_EQ(status(id).progress, 50);
    clock_.advance(400s);  // longer than the clean-up delay after the mark
    EXPECT_TRUE(registry_.get(id)) << "still uploading";
    if (fails) {
      // True here, whereas a failure after the cancel of an ordinary task returns false. The
      // failure also replaces the cancel's state and text.
      ASSERT_TRUE(registry_.failTransfer(id, "写入失败: gone"));
      EXPECT_EQ(status(id).status, TransferState::Failed);
      EXPECT_EQ(status(id).error, "写入失败: gone");
    } else {
      ASSERT_TRUE(registry_.completeUploadTask(id, 200));
      EXPECT_EQ(status(id).status, TransferState::Completed);
      EXPECT_EQ(status(id).error, "") << "the cancel's mark goes with the completion";
    }
    EXPECT_FALSE(registry_.failTransfer(id, "again")) << "the end is final";
    // Exactly the delay, counted from the real end.
    clock_.advance(300s);
    ASSERT_TRUE(test::waitUntil([&] { return !registry_.get(id); }));
  }
}

// Reusing an id leaves the old task's clean-up pending, and it must not take the new task with it.
// Times on the clock: the first task ends at 0 s and is due at 300 s, its successor starts at 100
// s, and the check is made at 350 s. A successor that ended at once is due only at 400 s, so it
// must still be there too.
TEST_F(Registry, CleanupOfAReplacedTaskKeepsItsSuccessor) {
  struct Case {
    const char* name;
    bool successorEnds;  // before the old clean-up is due
  } const cases[] = {{"SuccessorRunning", false}, {"SuccessorEnded", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add("up-1");
    ASSERT_TRUE(registry_.failTransfer("up-1", "boom"));  // due at 300 s
    add("probe");
    ASSERT_TRUE(registry_.failTransfer("probe", "boom"));  // due just after
    clock_.advance(100s);
    add("up-1");  // the client retried under the same id
    if (c.successorEnds) {
      ASSERT_TRUE(registry_.completeUploadTask("up-1", 1));  // due at 400 s
    }
    clock_.advance(250s);
    // The probe gone means the pass after the old clean-up's due time has run.
    ASSERT_TRUE(test::waitUntil([&] { return !registry_.get("probe"); }));
    auto s = status("up-1");
    EXPECT_EQ(s.status, c.successorEnds ? TransferState::Completed : TransferState::Processing);
    // The ended successor already has its clean-up due at 400 s; the running one ends now, at 350
    // s, and is due at 650 s.
    if (!c.successorEnds) {
      ASSERT_TRUE(registry_.completeUploadTask("up-1", 1));
    }
    // Reaches 650 s, when both kinds are due. The list is empty again for the next row.
    clock_.advance(300s);
    ASSERT_TRUE(test::waitUntil([&] { return registry_.list().empty(); })) << "the successor has a clean-up of its own";
  }
}

TEST(RegistryTimer, RealClockRemovesEndedTasksAfterTheDelay) {
  TransferRegistry registry({.cleanupDelay = 50ms});
  ASSERT_TRUE(registry.registerTask({.id = "t1"}));
  // Taken before the completion, so the measured time can only be longer than the registry's own
  // delay, and the lower bound below holds.
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(registry.completeUploadTask("t1", 1));
  ASSERT_TRUE(test::waitUntil([&] { return !registry.get("t1"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 50ms);
}

TEST(RegistryTimer, OneCleanupThreadEndsWithTheRegistry) {
  // A sanitizer's runtime starts a thread of its own at the first thread creation: have it
  // running before counting.
  std::thread([] {}).join();
  // The baseline for the counts below; other threads starting later would spoil it.
  int before = test::steadyThreadCount();
  auto started = std::chrono::steady_clock::now();
  {
    TransferRegistry registry;
    // The thread exists from construction, before there is a task to clean up.
    EXPECT_EQ(test::threadCount(), before + 1);
    // A hundred clean-ups are pending at once, with the default delay of 300 s, so none is due
    // before the scope closes.
    for (int i = 0; i < 100; ++i) {
      std::string id = "t" + std::to_string(i);
      ASSERT_TRUE(registry.registerTask({.id = id}));
      ASSERT_TRUE(registry.failTransfer(id, "boom"));
    }
    EXPECT_EQ(test::threadCount(), before + 1) << "one timer for every pending clean-up";
  }
  // The scope has closed, so this includes the destructor, which has to wake its thread rather
  // than let it sleep until the next due time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "pending clean-ups must not hold up the destructor";
  // The joined timer can linger in /proc for a moment; one that stays is a leak.
  EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() == before; }, 2s)) << test::threadCount() << " vs " << before;
}

// Run under ThreadSanitizer too. Workers report and end their own tasks while others read and
// cancel; every task ends exactly once, by whoever got there first.
TEST(RegistryConcurrency, ManyWritersReadersAndCancellers) {
  // Declared before the registry, which reads it until it is destroyed.
  test::ManualClock clock;
  // The readers move the clock; no clean-up may fall due while the figures are counted.
  TransferRegistry registry({.clock = clock.clock(), .cleanupDelay = std::chrono::hours(24 * 365)});
  constexpr int kWorkers = 8;
  constexpr int kTasksEach = 40;
  // Three independent counts: actions that ran, cancels told they won, and ends told they won. The
  // checks at the bottom compare them with each other and with the stored states.
  std::atomic<int> actionsRun = 0;
  std::atomic<int> cancelWins = 0;
  std::atomic<int> endWins = 0;
  std::atomic<bool> workersDone = false;
  auto idOf = [](int worker, int task) { return "w" + std::to_string(worker) + "-" + std::to_string(task); };

  std::vector<std::jthread> others;
  for (int r = 0; r < 2; ++r) {
    // Readers loop until the flag is set, checking that each listed status is usable while others
    // write. Moving the clock makes the speed arithmetic run against concurrent changes.
    others.emplace_back([&] {
      while (!workersDone) {
        for (const auto& s : registry.list()) {
          EXPECT_FALSE(s.id.empty());
          EXPECT_GE(s.transferred, 0);
        }
        (void)registry.get(idOf(1, 1));
        clock.advance(1ms);
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    // The index is copied because the loop variable changes, and is gone, while the thread still
    // runs.
    others.emplace_back([&, c] {
      int n = 0;
      while (!workersDone) {
        // Walks through the workers first, then on to the next task, with the second canceller one
        // task ahead: at n = 9 the first tries w1-1 and the second w1-2. Ids not yet registered
        // just return NotFound.
        auto outcome = registry.cancel(idOf(n % kWorkers, (n / kWorkers + c) % kTasksEach));
        if (outcome == CancelOutcome::Cancelled) ++cancelWins;
        ++n;
      }
    });
  }
  {
    // The inner scope joins all workers at its end, so the flag below is set only after each of
    // them has ended its tasks.
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        for (int t = 0; t < kTasksEach; ++t) {
          std::string id = idOf(w, t);
          // The action outlives this iteration, but it refers only to the counter, which outlives
          // the registry's use of it. An ASSERT here ends just this worker.
          ASSERT_TRUE(registry.registerTask({.id = id, .totalSize = 1000, .cancel = [&] { ++actionsRun; }}));
          for (int k = 1; k <= 10; ++k) {
            // A cancel may also arrive right after this check; the reports that follow must then
            // change nothing.
            if (registry.isTransferCancelled(id)) break;
            registry.updateProgress(id, k * 100);
            registry.updateTransferProgress(id, k * 100, k * 10.0);
          }
          // Odd tasks complete and even ones fail. The result is false when a canceller was first,
          // so that task is counted there and not here.
          bool ended = t % 2 ? registry.completeUploadTask(id, 1000) : registry.failTransfer(id, "boom");
          if (ended) ++endWins;
        }
      });
    }
  }
  // Must come before the clear: it joins the readers and cancellers, which watch only this flag
  // and would otherwise run on for ever.
  workersDone = true;
  others.clear();

  auto all = registry.list();
  // 8 workers with 40 tasks each make 320, all still listed because nothing was cleaned up.
  ASSERT_EQ(all.size(), size_t{kWorkers * kTasksEach});
  int cancelledSeen = 0;
  for (const auto& s : all) {
    EXPECT_NE(s.status, TransferState::Processing) << s.id;
    if (s.status == TransferState::Cancelled) ++cancelledSeen;
  }
  // Each winning cancel left its state in place, so no later end overwrote one.
  EXPECT_EQ(cancelledSeen, cancelWins.load());
  EXPECT_EQ(actionsRun.load(), cancelWins.load());
  // Every task has exactly one winner: a double end would push the sum above 320, a lost one below
  // it.
  EXPECT_EQ(endWins.load() + cancelWins.load(), kWorkers * kTasksEach);
}

}  // namespace
}  // namespace keldaro::transfer

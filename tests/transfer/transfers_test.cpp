/*
 * Runs file copies in both directions and between two sessions, and checks the task record as well
 * as the bytes on disk. A start call hands back a task id while a worker does the copying; the
 * tests then poll the shared registry until the task leaves Processing. The relay between client
 * and server lets a test hold a copy still or break it at a chosen moment. A task can end in the
 * registry before its worker has finished cleaning up, so checks on leftover files wait or join
 * the workers first.
 */
#include "transfer/transfers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/account_files.h"
#include "support/connected_manager.h"
#include "support/files.h"
#include "support/process_counts.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The letters repeat every 23 bytes, and the i / 4093 term shifts them by one after each 4093
// bytes, so a block that is lost or misplaced shows up in a comparison. Seeds 'a' and 'A' give a
// to w and A to W, which share no byte, so two patterns with these seeds differ at every position.
std::string pattern(size_t size, char seed = 'a') {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4093) % 23);
  return s;
}

// The stream is a temporary that closes at the end of the statement, so the file is complete when
// the function returns. An existing file is truncated.
void writeLocal(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Workers over a session that runs through a relay, so a test can freeze or cut its path.
class TransferJobsTest : public ::testing::Test, protected test::AccountFiles {
 protected:
  void SetUp() override {
    // spdlog makes its registry on first use inside its own (uninstrumented) library; made here,
    // before any thread, the sanitizer sees it happen before the workers' and watchers' logs.
    spdlog::default_logger();
    env_ = test::ConnectedManager::start({.throughRelay = true});
    ASSERT_TRUE(env_);
    use(env_->server().homeDir(), env_->server().user());
    auto sftp = env_->client()->GetSftpClient();
    ASSERT_TRUE(sftp) << sftp.error().message();
    sftp_ = *sftp;
    jobs_ = std::make_unique<TransferJobs>(env_->manager(), registry_);
  }
  void TearDown() override {
    // A test that stopped early may have left the path frozen, and the join below should not have
    // to wait on it. env_ is null when SetUp failed before the server was up.
    if (env_ && env_->relay()) env_->relay()->setFrozen(false);
    jobs_.reset();  // joins the workers while the sessions they use still stand
  }
  TransferJobs& jobs() { return *jobs_; }

  std::string local(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string remote(const std::string& name) const { return at(name).string(); }

  std::string start(const std::string& direction, const std::string& name, bool resume = false) {
    auto id = jobs().startLocal({.direction = direction, .localPath = local(name), .remotePath = remote(name),
                                .resume = resume},
                               sftp_);
    EXPECT_TRUE(id) << id.error().message();
    // A refused start is recorded as a failure but does not end the test; the caller goes on with
    // an empty id.
    return id.value_or("");
  }
  // The task once it ended; a task still running after the deadline fails the test.
  TransferStatus ended(const std::string& id, std::chrono::milliseconds within = 20s) {
    // A task the registry does not know counts as not ended, so a wrong id runs into the deadline
    // instead of passing.
    bool done = test::waitUntil(
        [&] {
          auto s = registry_.get(id);
          return s && s->status != TransferState::Processing;
        },
        within);
    EXPECT_TRUE(done) << id << " still processing";
    return registry_.get(id).value_or(TransferStatus{});
  }
  // Waits until `path` holds at least `bytes`, so the copy is known to be under way.
  static bool grows(const fs::path& path, uintmax_t bytes) {
    return test::waitUntil([&] {
      std::error_code ec;
      // On an error file_size returns the largest uintmax_t, which would pass the size comparison,
      // so a file that does not exist yet has to be ruled out through ec.
      return fs::file_size(path, ec) >= bytes && !ec;
    }, 20s);
  }
  // The hidden download siblings left in the local folder.
  std::set<std::string> partsLeft() const {
    std::set<std::string> out;
    for (const auto& n : test::namesIn(dir_.path())) {
      if (n.find(".part-") != std::string::npos) out.insert(n);
    }
    return out;
  }

  // Members are destroyed in reverse order, and jobs_ refers to both registry_ and the manager
  // inside env_. It must therefore stay the last one declared, so that it goes first even when
  // TearDown did not reset it.
  test::TempDir dir_;
  std::unique_ptr<test::ConnectedManager> env_;
  std::shared_ptr<ssh::SftpClient> sftp_;
  TransferRegistry registry_;
  std::unique_ptr<TransferJobs> jobs_;
};

// Trailing separators are dropped before the last name is taken, so "dir/sub/" gives "sub". Input
// with no name in it, such as "." or "///", gives an empty string.
TEST(LastPathElement, TakesTheLastNameOfEitherSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c.txt", "c.txt"}, {"C:\\Users\\me\\d.bin", "d.bin"}, {"dir/sub/", "sub"}, {"x", "x"},
      {"", ""},                {".", ""},                         {"///", ""},         {"a\\b/", "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lastPathElement(in), want) << in;
}

TEST_F(TransferJobsTest, UploadAndDownloadCopyEveryByteAndComplete) {
  // The extra 123 bytes leave a short last piece, so a copy that handles only full blocks would be
  // caught.
  const std::string content = pattern(3 * 1024 * 1024 + 123);
  for (const char* direction : {"upload", "download"}) {
    SCOPED_TRACE(direction);
    std::string name = std::string(direction) + ".bin";
    // Both sides would be const char* without the std::string, and == would then compare addresses
    // instead of text.
    if (direction == std::string("upload")) {
      writeLocal(local(name), content);
    } else {
      plant(name, content);
    }
    auto s = ended(start(direction, name));
    EXPECT_EQ(s.status, TransferState::Completed) << s.error;
    EXPECT_EQ(s.name, name);
    EXPECT_EQ(s.direction, direction);
    EXPECT_EQ(s.totalSize, static_cast<int64_t>(content.size()));
    EXPECT_EQ(s.transferred, static_cast<int64_t>(content.size()));
    EXPECT_DOUBLE_EQ(s.progress, 100);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of content on a
    // mismatch.
    EXPECT_TRUE(test::readFile(local(name)) == content);
    EXPECT_TRUE(test::readFile(remote(name)) == content);
  }
  EXPECT_TRUE(partsLeft().empty());
}

TEST_F(TransferJobsTest, ResumeAppendsOnlyOntoAMatchingPrefix) {
  // The source is 2097229 bytes. A matching partial of 1000000 leaves 1097229 to append, while the
  // larger target is 2097239 bytes and must end up 10 bytes shorter.
  const std::string source = pattern(2 * 1024 * 1024 + 77);
  struct Case {
    const char* name;
    const char* direction;
    std::string partial;  // what the target holds before the resumed copy
  };
  const Case cases[] = {
      {"upload_matching", "upload", source.substr(0, 1000000)},
      {"upload_other_bytes", "upload", pattern(1000000, 'A')},
      {"upload_target_as_large", "upload", pattern(source.size() + 10, 'B')},
      {"download_matching", "download", source.substr(0, 1000000)},
      {"download_other_bytes", "download", pattern(1000000, 'A')},
      {"download_target_as_large", "download", pattern(source.size() + 10, 'B')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = std::string(c.name) + ".bin";
    bool upload = c.direction == std::string("upload");
    if (upload) {
      writeLocal(local(name), source);
      plant(name, c.partial);
    } else {
      plant(name, source);
      writeLocal(local(name), c.partial);
    }
    auto s = ended(start(c.direction, name, true));
    EXPECT_EQ(s.status, TransferState::Completed) << s.error;
    // The figure covers the whole source even where the target already held its first 1000000
    // bytes, so a resumed task also ends at the full size.
    EXPECT_EQ(s.transferred, static_cast<int64_t>(source.size()));
    EXPECT_TRUE(test::readFile(upload ? remote(name) : local(name)) == source) << "the target is not the source";
  }
  EXPECT_TRUE(partsLeft().empty());
}

// The start call accepts any direction text and returns an id; the refusal appears in the task,
// which keeps the direction as it was given.
TEST_F(TransferJobsTest, AnUnknownDirectionFailsTheTask) {
  writeLocal(local("x.bin"), "x");
  auto s = ended(start("sideways", "x.bin"));
  EXPECT_EQ(s.status, TransferState::Failed);
  EXPECT_EQ(s.error, "无效的传输方向");
  EXPECT_EQ(s.direction, "sideways");
}

TEST_F(TransferJobsTest, MissingSourcesFailWithTheirTexts) {
  auto up = ended(start("upload", "absent.bin"));
  EXPECT_EQ(up.status, TransferState::Failed);
  EXPECT_TRUE(up.error.starts_with("无法打开本地文件: ")) << up.error;
  auto down = ended(start("download", "absent.bin"));
  EXPECT_EQ(down.status, TransferState::Failed);
  EXPECT_TRUE(down.error.starts_with("无法打开远程文件: ")) << down.error;
  // A NUL would cut the path short at an existing file: refused, not read.
  writeLocal(local("cut"), "not this one");
  // The NUL is added as a one-character std::string, since a literal containing it would end there
  // when converted and the path would be just the existing file "cut".
  auto nul = jobs().startLocal({.direction = "upload", .localPath = local("cut") + std::string(1, '\0') + "x",
                                .remotePath = remote("nul.bin")}, sftp_);
  ASSERT_TRUE(nul);
  auto refused = ended(*nul);
  EXPECT_EQ(refused.status, TransferState::Failed);
  EXPECT_TRUE(refused.error.starts_with("无法打开本地文件: ")) << refused.error;
  EXPECT_FALSE(present("nul.bin"));
  plant("f", "data");
  // The remote file exists, so the failure can come only from the local side, where the parent
  // folders are missing and are not created.
  auto noFolder = jobs().startLocal({.direction = "download", .localPath = local("no/such/dir/f"), .remotePath = remote("f")}, sftp_);
  ASSERT_TRUE(noFolder);
  auto created = ended(*noFolder);
  EXPECT_EQ(created.status, TransferState::Failed);
  EXPECT_TRUE(created.error.starts_with("无法创建本地文件: ")) << created.error;
}

// A copy under way is stopped by a cancel or by the connection's loss; a download leaves an
// existing local file as it was and no sibling behind, whichever way it ends early.
TEST_F(TransferJobsTest, ACopyCutShortLeavesTheOldTargetAndNoPart) {
  // At 96 MiB the copy is meant to be still running when its first MiB has arrived, which is the
  // point where each case cuts it.
  const std::string big = pattern(96 << 20);
  struct Case {
    const char* name;
    const char* direction;
    bool sever;  // else cancelled while the path is frozen mid-copy
  };
  const Case cases[] = {
      {"download_cancelled", "download", false},
      {"upload_cancelled", "upload", false},
      {"download_connection_lost", "download", true},
      {"upload_connection_lost", "upload", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool upload = c.direction == std::string("upload");
    std::string name = std::string(c.name) + ".bin";
    if (upload) {
      writeLocal(local(name), big);
    } else {
      plant(name, big);
      writeLocal(local(name), "the old local file");
    }
    std::string id = start(c.direction, name);
    if (upload) {
      // The test can look at the remote file directly on disk, so growth there proves that data
      // has passed through the relay.
      ASSERT_TRUE(grows(remote(name), 1 << 20));
    } else {
      // The sibling must exist before the next line dereferences begin() of the set. Earlier cases
      // left none behind, so the one found belongs to this download.
      ASSERT_TRUE(test::waitUntil([&] { return !partsLeft().empty(); }, 20s));
      ASSERT_TRUE(grows(dir_.path() / *partsLeft().begin(), 1 << 20));
    }
    auto started = std::chrono::steady_clock::now();
    if (c.sever) {
      env_->relay()->severAll();
    } else {
      // Frozen first, so the copy cannot complete between the growth check and the cancel, which
      // would then report AlreadyEnded.
      env_->relay()->setFrozen(true);
      EXPECT_EQ(registry_.cancel(id), CancelOutcome::Cancelled);
    }
    auto s = ended(id, 10s);
    // The time is taken from the cut until the task has ended. A worker that sat in a blocked read
    // or write until some time-out would exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the worker waited for a time-out";
    if (c.sever) {
      // A lost connection is a failure with a reason, while a cancel keeps its own state and text,
      // even though both interrupt the same copy.
      EXPECT_EQ(s.status, TransferState::Failed);
      EXPECT_TRUE(s.error.starts_with("传输失败: ")) << s.error;
    } else {
      EXPECT_EQ(s.status, TransferState::Cancelled);
      EXPECT_EQ(s.error, "用户取消");
    }
    if (!upload) {
      EXPECT_EQ(test::readFile(local(name)), "the old local file");
    }
    // Polled, because the task's end becomes visible in the registry before the worker has
    // necessarily removed its sibling.
    EXPECT_TRUE(test::waitUntil([&] { return partsLeft().empty(); }, 5s)) << "a download left its sibling";
    env_->relay()->setFrozen(false);
    if (c.sever) {
      // A new session through the relay: later cases need a working client.
      auto again = env_->connectAnother();
      ASSERT_TRUE(again) << again.error().message();
      auto sftp = (*again)->GetSftpClient();
      ASSERT_TRUE(sftp) << sftp.error().message();
      // start() passes sftp_ to each job, so replacing it here is enough to move the remaining
      // cases onto the new session.
      sftp_ = *sftp;
    }
  }
}

// The first end stands: a late cancel reports AlreadyEnded, leaves the state at Completed and does
// not touch the file that was delivered.
TEST_F(TransferJobsTest, ACancelAfterTheEndChangesNothing) {
  plant("done.bin", "content");
  std::string id = start("download", "done.bin");
  ASSERT_EQ(ended(id).status, TransferState::Completed);
  EXPECT_EQ(registry_.cancel(id), CancelOutcome::AlreadyEnded);
  EXPECT_EQ(registry_.get(id)->status, TransferState::Completed);
  EXPECT_EQ(test::readFile(local("done.bin")), "content");
}

TEST_F(TransferJobsTest, ACancelBeforeTheFilesOpenEndsTheTaskCancelled) {
  plant("slow.bin", "content");
  // Frozen before the start, so the remote open cannot be answered and the cancel is sure to
  // arrive before any file is open.
  env_->relay()->setFrozen(true);
  std::string id = start("download", "slow.bin");
  EXPECT_EQ(registry_.cancel(id), CancelOutcome::Cancelled);
  env_->relay()->setFrozen(false);
  auto s = ended(id);
  EXPECT_EQ(s.status, TransferState::Cancelled);
  jobs().shutdown();  // joins the worker, which finds itself cancelled once its open returns
  EXPECT_FALSE(fs::exists(local("slow.bin")));
  EXPECT_TRUE(partsLeft().empty());
}

// The content is replaced but the mode belongs to the old file: 0600 has to survive the download,
// so a private file does not become readable to others.
TEST_F(TransferJobsTest, ADownloadReplacesAnExistingFileKeepingItsMode) {
  plant("mode.bin", "new content");
  writeLocal(local("mode.bin"), "old");
  fs::permissions(local("mode.bin"), fs::perms(0600));
  ASSERT_EQ(ended(start("download", "mode.bin")).status, TransferState::Completed);
  EXPECT_EQ(test::readFile(local("mode.bin")), "new content");
  EXPECT_EQ(test::fileMode(local("mode.bin")), 0600u);
}

// These copies start without a known size, so totalSize stays 0 and no percentage can be derived
// from it. Completion still sets progress to 100, and transferred holds the 200000 bytes counted
// along the way.
TEST_F(TransferJobsTest, SessionTransfersReportPerPieceAndKeepTheirFigures) {
  const std::string content = pattern(200000);
  writeLocal(local("up.bin"), content);
  plant("down.bin", content);
  for (auto [direction, name] : {std::pair{"upload", "up.bin"}, std::pair{"download", "down.bin"}}) {
    SCOPED_TRACE(direction);
    auto id = jobs().startSessionTransfer(env_->session(), direction, local(name), remote(name));
    ASSERT_TRUE(id);
    auto s = ended(*id);
    EXPECT_EQ(s.status, TransferState::Completed) << s.error;
    EXPECT_EQ(s.totalSize, 0);
    EXPECT_EQ(s.transferred, static_cast<int64_t>(content.size()));
    EXPECT_DOUBLE_EQ(s.progress, 100);
    EXPECT_TRUE(test::readFile(local(name)) == content);
    EXPECT_TRUE(test::readFile(remote(name)) == content);
  }
  // An unknown session is not refused by the start call; an id is returned and the task then fails
  // with the reason.
  auto lost = jobs().startSessionTransfer("no-such-session", "download", local("z"), remote("z"));
  ASSERT_TRUE(lost);
  auto s = ended(*lost);
  EXPECT_EQ(s.status, TransferState::Failed);
  EXPECT_EQ(s.error, "session not found");
}

// Adds a second session to the same server, so that copies from host to host have two ends while
// both files can still be checked in one account folder.
class RemoteJobsTest : public TransferJobsTest {
 protected:
  void SetUp() override {
    TransferJobsTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so without this check the code
    // below would use an env_ that may be null.
    if (HasFatalFailure()) return;
    auto other = env_->connectAnother();
    ASSERT_TRUE(other) << other.error().message();
    other_ = (*other)->ID;
  }
  std::string startRemote(const std::string& src, const std::string& dst) {
    auto id = jobs().startRemote({.srcSessionId = env_->session(), .srcPath = src, .dstSessionId = other_, .dstPath = dst});
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or("");
  }
  std::string other_;
};

// Both paths start with "~" and must resolve to the account's home folder on their own session.
// The task takes its name from the last element of the source path.
TEST_F(RemoteJobsTest, AHostToHostCopyCompletesWithItsSize) {
  const std::string content = pattern(1 << 20);
  plant("src.bin", content);
  std::string id = startRemote("~/src.bin", "~/dst.bin");
  EXPECT_TRUE(id.starts_with("xfer-")) << id;
  auto s = ended(id);
  EXPECT_EQ(s.status, TransferState::Completed) << s.error;
  EXPECT_EQ(s.direction, "cross-server");
  EXPECT_EQ(s.name, "src.bin");
  EXPECT_EQ(s.totalSize, static_cast<int64_t>(content.size()));
  EXPECT_EQ(s.transferred, s.totalSize);
  EXPECT_TRUE(test::readFile(remote("dst.bin")) == content);
}

// The same file is given once as "~/same.txt" and once by its full path, so the two must be
// resolved before they are compared. Opening the target for writing first would empty the source,
// which is why its content is checked at the end.
TEST_F(RemoteJobsTest, RefusedCopiesFailWithTheReason) {
  plant("same.txt", "precious");
  makeDir("folder");
  struct Case {
    const char* name;
    std::string src, dst;
    std::string error;
  };
  const Case cases[] = {
      {"same_file", "~/same.txt", remote("same.txt"), "源文件与目标文件相同: " + remote("same.txt")},
      {"directory", "~/folder", "~/copy", "暂不支持跨服务器目录传输"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ended(startRemote(c.src, c.dst));
    EXPECT_EQ(s.status, TransferState::Failed);
    EXPECT_EQ(s.error, c.error);
  }
  EXPECT_EQ(test::readFile(remote("same.txt")), "precious");
}

TEST_F(RemoteJobsTest, ShutdownCancelsRunningCopiesAndJoinsEveryWorker) {
  plant("a.bin", pattern(96 << 20));
  plant("b.bin", pattern(96 << 20));
  // Both sessions' SFTP clients (and their reader threads) exist before the count.
  ASSERT_TRUE(env_->manager().GetClient(other_)->GetSftpClient());
  // Taken after the SFTP clients exist, so the difference measured later comes from the workers
  // and not from reader threads started on first use.
  int before = test::threadCount();
  std::vector<std::string> ids{startRemote("~/a.bin", "~/a2.bin"), start("download", "b.bin")};
  // Holds both copies in progress, so that neither worker can finish before it is counted.
  env_->relay()->setFrozen(true);
  EXPECT_EQ(jobs().workerCount(), 2u);
  EXPECT_GE(test::threadCount(), before + 2);
  // Returns only after the workers are joined, so the task states, the thread count and the
  // leftover files can be checked directly, without polling.
  jobs().shutdown();
  EXPECT_EQ(jobs().workerCount(), 0u);
  for (const auto& id : ids) EXPECT_EQ(registry_.get(id)->status, TransferState::Cancelled) << id;
  EXPECT_LE(test::threadCount(), before) << "a worker outlived the shutdown";
  // After a shutdown no new job is taken: the start call itself returns an error, and no task is
  // left waiting for a worker.
  EXPECT_FALSE(jobs().startLocal({.direction = "download", .localPath = local("c"), .remotePath = remote("c")}, sftp_));
  EXPECT_TRUE(partsLeft().empty());
}

}  // namespace
}  // namespace keldaro::transfer

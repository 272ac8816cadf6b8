// The known-hosts record is shared by every dial in the process: a dial whose recording of a new
// host is stuck on the disk must not hold up dials of hosts already recorded.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ssh/connection.h"
#include "support/files.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "utils/thread.h"

namespace keldaro::ssh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// True iff a thread of this process sleeps in openat(2).
bool someThreadWaitsInOpen() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream call(test::readFile(task.path() / "syscall"));
    long number = -1;
    if (call >> number && number == SYS_openat) return true;
  }
  return false;
}

// One dial and what it came to, from the thread that ran it.
class DialInBackground {
 public:
  explicit DialInBackground(DialOptions options) {
    auto thread = utils::startJoiningThread("test-dial", [this, options = std::move(options)] {
      auto conn = Connection::dial(options);
      std::lock_guard lock(mu_);
      result_ = std::move(conn);
    });
    EXPECT_TRUE(thread) << thread.error().message();
    if (thread) thread_ = std::move(*thread);
  }
  bool done() {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  // REQUIRES: the dial can end.
  Result<std::shared_ptr<Connection>> result() {
    if (thread_.joinable()) thread_.join();
    if (!result_) return fail("the dial did not run");
    return std::move(*result_);
  }

 private:
  std::mutex mu_;
  std::optional<Result<std::shared_ptr<Connection>>> result_;  // guarded by mu_
  std::jthread thread_;
};

TEST(KnownHosts, DialOfARecordedHostDoesNotWaitForAnotherDialsRecording) {
  auto server = test::SshServer::start();
  ASSERT_TRUE(server);
  test::TempDir dir;
  auto options = [&](const fs::path& knownHosts) {
    DialOptions o;
    o.host = server->host();
    o.port = server->port();
    o.user = server->user();
    o.password = server->password();
    o.knownHostsFile = knownHosts;
    return o;
  };

  // A named pipe with a writer and no reader stands for a record on a disk that does not answer:
  // it reads as empty, and opening it to append waits until a reader comes.
  const fs::path slow = dir.path() / "slow_known_hosts";
  ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
  int both = ::open(slow.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(both, 0);
  int writer = ::open(slow.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ::close(both);
  ASSERT_GE(writer, 0);

  DialInBackground recording(options(slow));
  ASSERT_TRUE(test::waitUntil(someThreadWaitsInOpen, 30s)) << "the first dial never tried to record the host";

  const fs::path recorded = dir.write("known_hosts", server->knownHostsLine() + "\n");
  DialInBackground known(options(recorded));
  bool knownDone = test::waitUntil([&] { return known.done(); }, 20s);
  bool recordingStuck = !recording.done();

  // A reader lets the append through.
  int reader = ::open(slow.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto first = recording.result();
  auto second = known.result();
  std::string appended(4096, '\0');
  ssize_t n = ::read(reader, appended.data(), appended.size());
  appended.resize(n > 0 ? size_t(n) : 0);
  ::close(reader);
  ::close(writer);

  EXPECT_TRUE(knownDone) << "the dial of a recorded host waited for the other dial's append";
  EXPECT_TRUE(recordingStuck) << "the first dial was not held up by its append";
  EXPECT_TRUE(second) << second.error().message();
  EXPECT_TRUE(first) << first.error().message();
  EXPECT_NE(appended.find(std::to_string(server->port())), std::string::npos) << appended;
}

}  // namespace
}  // namespace keldaro::ssh

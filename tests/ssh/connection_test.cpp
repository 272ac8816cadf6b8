#include "ssh/connection.h"

#include <libssh/libssh.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "support/dial_options.h"
#include "support/files.h"
#include "support/process.h"
#include "support/tcp_relay.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::ssh {
namespace {

using test::SshServer;
using namespace std::chrono_literals;

// Polled: true once `program`, run by the test's sshd on this host, can write no more: it sleeps in
// write(2) on its standard output and has written nothing for a while. While nothing is read at
// this end, that means the channel's read queue is full and its window closed.
class OutputStall {
 public:
  OutputStall(std::string user, std::string program) : user_(std::move(user)), program_(std::move(program)) {}

  bool operator()() {
    if (pid_ <= 0) {
      auto found = test::processesOf(user_, program_);
      if (found.empty()) return false;
      pid_ = found.front();
    }
    const std::string proc = "/proc/" + std::to_string(pid_);
    // "<syscall number> <first argument> ...", or "running".
    std::istringstream call(test::readFile(proc + "/syscall"));
    long number = -1;
    std::string fd;
    call >> number >> fd;
    const std::string stat = test::readFile(proc + "/stat");
    const size_t name = stat.rfind(')');
    const bool sleeping = name != std::string::npos && stat.compare(name + 2, 1, "S") == 0;
    uint64_t written = 0;
    std::istringstream io(test::readFile(proc + "/io"));
    for (std::string key; io >> key >> written && key != "wchar:";) {
    }
    auto now = std::chrono::steady_clock::now();
    if (!(sleeping && number == SYS_write && fd == "0x1") || written != written_) {
      written_ = written;
      since_ = now;
      return false;
    }
    // Writes into a full pipe block for a moment while the output flows too; only a pause far
    // longer than sshd takes to drain it means nobody takes the output.
    return now - since_ >= 100ms;
  }

 private:
  const std::string user_, program_;
  pid_t pid_ = -1;
  uint64_t written_ = 0;
  std::chrono::steady_clock::time_point since_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = SshServer::start();
    ASSERT_TRUE(server_);
  }
  DialOptions options() { return test::dialOptionsFor(*server_, dir_.path() / "known_hosts"); }
  // Runs `command` and gathers both streams and the exit.
  struct Run {
    std::string out, err;
    ExitInfo exit;
  };
  static Run run(Connection& conn, const std::string& command) {
    Run r;
    auto ch = conn.openSession();
    EXPECT_TRUE(ch) << ch.error().message();
    if (!ch) return r;
    EXPECT_TRUE((*ch)->exec(command));
    EXPECT_TRUE((*ch)->sendEof());
    while (true) {
      auto chunk = (*ch)->readAny();
      EXPECT_TRUE(chunk) << chunk.error().message();
      if (!chunk || chunk->ended) break;
      (chunk->stream == Stream::Stdout ? r.out : r.err) += chunk->data;
    }
    auto exit = (*ch)->wait();
    EXPECT_TRUE(exit) << exit.error().message();
    if (exit) r.exit = *exit;
    return r;
  }

  std::unique_ptr<SshServer> server_;
  test::TempDir dir_;
};

TEST_F(ConnectionTest, RunsCommandsAndReportsExitStatusAndSignal) {
  auto conn = Connection::dial(options());
  ASSERT_TRUE(conn) << conn.error().message();
  auto r = run(**conn, "printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit.status, 3);
  auto killed = run(**conn, "kill -KILL $$");
  EXPECT_FALSE(killed.exit.status);
  EXPECT_EQ(killed.exit.signal, "KILL");
  EXPECT_EQ((*conn)->hostKeyFingerprint(), server_->hostKeyFingerprint());
}

TEST_F(ConnectionTest, StdinReachesTheCommandAndLargeOutputArrivesWhole) {
  auto conn = Connection::dial(options());
  ASSERT_TRUE(conn) << conn.error().message();
  auto ch = (*conn)->openSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->exec("cat"));
  std::string payload(3 << 20, 'x');
  for (size_t i = 0; i < payload.size(); i += 977) payload[i] = static_cast<char>('a' + i % 26);
  // Nothing is read until cat stands still: then it takes no more input either, so what the writer
  // sends fills the remote window and the outgoing queue.
  std::thread writer([&] {
    EXPECT_TRUE((*ch)->write(payload));
    EXPECT_TRUE((*ch)->write(payload));
    EXPECT_TRUE((*ch)->sendEof());
  });
  EXPECT_TRUE(test::waitUntil(OutputStall(server_->user(), "cat"), 10s)) << "cat never stood still";
  std::string got;
  char buf[8192];
  while (true) {
    auto n = (*ch)->read(Stream::Stdout, buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_EQ(got.size(), payload.size() * 2);
  EXPECT_TRUE(got == payload + payload);
  auto exit = (*ch)->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
}

TEST_F(ConnectionTest, ReadAnyWithAtLeastWaitsForThatMuchOrTheEnd) {
  auto conn = Connection::dial(options());
  ASSERT_TRUE(conn) << conn.error().message();
  struct Case {
    const char* name;
    const char* command;
    size_t atLeast;
    std::chrono::milliseconds deadline;
    std::string first;  // the first chunk
  };
  const Case cases[] = {
      {"pieces come as one", "printf abc; sleep 0.3; printf defgh; sleep 5", 8, 5000ms, "abcdefgh"},
      {"the end comes first", "printf ab", 10, 5000ms, "ab"},
      {"the deadline gives what there is", "printf abc; sleep 5", 100, 1500ms, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = (*conn)->openSession();
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_TRUE((*ch)->exec(c.command));
    auto chunk = (*ch)->readAny(std::chrono::steady_clock::now() + c.deadline, c.atLeast);
    ASSERT_TRUE(chunk) << chunk.error().message();
    EXPECT_EQ(chunk->data, c.first);
    (*ch)->close();
  }
}

// With a window far beyond the read queue, a reader that lags makes libssh hold the rest; none of
// it may be lost, doubled or reordered on the way.
TEST_F(ConnectionTest, WideReceiveWindowKeepsOutputWholeWhileTheReaderLags) {
  auto conn = Connection::dial(options());
  ASSERT_TRUE(conn) << conn.error().message();
  auto ch = (*conn)->openSession();
  ASSERT_TRUE(ch);
  (*ch)->setReceiveWindow(8 << 20);
  ASSERT_TRUE((*ch)->exec("seq 1 2000000"));
  std::string expected;
  for (int i = 1; i <= 2000000; ++i) expected += std::to_string(i) + "\n";
  // The reader lags until seq can write no more: the queue is full and libssh holds the window.
  ASSERT_TRUE(test::waitUntil(OutputStall(server_->user(), "seq"), 10s)) << "seq never stood still";
  std::string got;
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    auto n = (*ch)->read(Stream::Stdout, buf);
    ASSERT_TRUE(n) << n.error().message();
    got.append(buf, *n);
  }
  while (true) {
    auto chunk = (*ch)->readAny();
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (chunk->ended) break;
    got += chunk->data;
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// A reader that lags until the program stands still, then takes the output in small pieces, again
// and again. Each stall leaves bytes held in libssh that only a turn of the I/O loop brings in, and
// the channel may be off the loop's list by then: the reader's own read must bring it back, both
// while a writer keeps the channel busy and when it has nothing else to send. A lost wake-up leaves
// read() waiting for ever, so a watchdog closes the channel at the deadline and the read fails.
TEST_F(ConnectionTest, ReaderThatLagsAgainAndAgainGetsEveryByte) {
  auto conn = Connection::dial(options());
  ASSERT_TRUE(conn) << conn.error().message();
  std::string payload(12 << 20, 'x');
  for (size_t i = 0; i < payload.size(); i += 977) payload[i] = static_cast<char>('a' + i % 26);
  std::string numbers;
  for (int i = 1; i <= 2000000; ++i) numbers += std::to_string(i) + "\n";
  struct Case {
    const char* name;
    const char* command;
    const char* program;
    bool writes;  // `expected` goes in through a writer thread
    const std::string& expected;
  };
  const Case cases[] = {
      {"a writer keeps sending", "cat", "cat", true, payload},
      {"nothing else to send", "seq 1 2000000", "seq", false, numbers},
  };
  // The program surely stands still while this much is still to come: it fills the read queue,
  // what libssh holds and sshd's buffers.
  constexpr size_t kStallsBefore = 6 << 20;
  constexpr size_t kReadBetweenStalls = 2 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = (*conn)->openSession();
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_TRUE((*ch)->exec(c.command));
    std::thread writer([&] {
      for (size_t at = 0; c.writes && at < c.expected.size(); at += 256 << 10) {
        if (!(*ch)->write(std::string_view(c.expected).substr(at, 256 << 10))) return;
      }
      EXPECT_TRUE((*ch)->sendEof());
    });
    std::promise<void> finished;
    std::thread watchdog([&, done = finished.get_future()] {
      if (done.wait_for(60s) == std::future_status::timeout) (*ch)->close();
    });
    std::string got;
    char buf[8192];
    for (size_t pause = 0;;) {
      if (got.size() >= pause && c.expected.size() - got.size() >= kStallsBefore) {
        EXPECT_TRUE(test::waitUntil(OutputStall(server_->user(), c.program), 10s)) << "never stood still";
        pause = got.size() + kReadBetweenStalls;
      }
      auto n = (*ch)->read(Stream::Stdout, buf);
      if (!n) {
        ADD_FAILURE() << "after " << got.size() << " bytes: " << n.error().message();
        break;
      }
      if (*n == 0) break;
      got.append(buf, *n);
    }
    finished.set_value();
    watchdog.join();
    writer.join();
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected);
    (*ch)->close();
  }
}

TEST_F(ConnectionTest, TransportEndFailsOpenChannelsWithConnectionGone) {
  auto conn = Connection::dial(options());
  ASSERT_TRUE(conn) << conn.error().message();
  auto ch = (*conn)->openSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->exec("sleep 30"));
  std::thread waiter([&] {
    auto exit = (*ch)->wait();
    ASSERT_FALSE(exit);
    EXPECT_TRUE(exit.error().is(ErrorKind::ConnectionGone)) << exit.error().message();
  });
  server_->stop();
  EXPECT_FALSE((*conn)->waitEnded().empty());
  waiter.join();
  auto again = (*conn)->openSession();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::ConnectionGone));
}

TEST_F(ConnectionTest, KeepaliveIsAnswered) {
  auto conn = Connection::dial(options());
  ASSERT_TRUE(conn) << conn.error().message();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*conn)->keepalive());
}

// On a frozen path a channel open waits for an answer that never comes; close() must end the wait
// at once, however the two meet.
TEST_F(ConnectionTest, CloseEndsAWaitOnAFrozenPath) {
  auto relay = test::TcpRelay::start(server_->host(), server_->port());
  ASSERT_TRUE(relay);
  std::mt19937 rng(1);
  for (int i = 0; i < 12; ++i) {
    relay->setFrozen(false);
    DialOptions o = options();
    o.host = relay->host();
    o.port = relay->port();
    o.operationTimeout = std::chrono::minutes(5);  // only close() may end the wait
    auto conn = Connection::dial(o);
    ASSERT_TRUE(conn) << conn.error().message();
    relay->setFrozen(true);
    std::atomic<bool> started{false};
    auto call = std::async(std::launch::async, [&] {
      started = true;
      return (*conn)->openSession().has_value();
    });
    while (!started) {
    }
    int spin = std::uniform_int_distribution<int>(0, 20000)(rng);
    for (int k = 0; k < spin; ++k) {
      std::atomic_signal_fence(std::memory_order_seq_cst);  // keeps the spin
    }
    (*conn)->close();
    bool hung = call.wait_for(std::chrono::seconds(3)) == std::future_status::timeout;
    EXPECT_FALSE(hung) << "round " << i;
    if (hung) relay->setFrozen(false);  // lets the call finish so that the thread can be joined
    EXPECT_FALSE(call.get());
    (*conn)->waitEnded();
  }
}

}  // namespace
}  // namespace keldaro::ssh

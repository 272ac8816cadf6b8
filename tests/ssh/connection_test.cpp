#include "ssh/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "ssh/sftp_client.h"
#include "support/files.h"
#include "support/tcp_relay.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace keldaro::ssh {
namespace {

using test::SshServer;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = SshServer::start();
    ASSERT_TRUE(server_);
  }
  DialOptions options() {
    DialOptions o;
    o.host = server_->host();
    o.port = server_->port();
    o.user = server_->user();
    o.password = server_->password();
    o.knownHostsFile = dir_.path() / "known_hosts";
    return o;
  }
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
  // The writer runs while the reader is slow, so both the outgoing queue and the window fill up.
  std::thread writer([&] {
    EXPECT_TRUE((*ch)->write(payload));
    EXPECT_TRUE((*ch)->write(payload));
    EXPECT_TRUE((*ch)->sendEof());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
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

// On a frozen path a blocking piece of work would wait for ever; close() must end it, however the
// two meet.
TEST_F(ConnectionTest, CloseEndsBlockingWorkOnAFrozenPath) {
  auto relay = test::TcpRelay::start(server_->host(), server_->port());
  ASSERT_TRUE(relay);
  std::mt19937 rng(1);
  for (int i = 0; i < 12; ++i) {
    relay->setFrozen(false);
    DialOptions o = options();
    o.host = relay->host();
    o.port = relay->port();
    auto conn = Connection::dial(o);
    ASSERT_TRUE(conn) << conn.error().message();
    auto sftp = newLibsshSftpClient(*conn);
    ASSERT_TRUE(sftp) << sftp.error().message();
    relay->setFrozen(true);
    std::atomic<bool> started{false};
    auto call = std::async(std::launch::async, [&] {
      started = true;
      return (*sftp)->stat(".");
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

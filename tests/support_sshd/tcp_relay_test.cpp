#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/sshd.h"
#include "support/wait.h"

namespace keldaro::test {
namespace {

using namespace std::chrono_literals;

// sshd answers our identification line with its KEXINIT, so bytes past its own banner prove that
// what we sent reached it.
constexpr std::string_view kClientBanner = "SSH-2.0-RelayTest\r\n";
// Long enough for a relay that wrongly forwards to deliver on loopback, short enough to keep
// tests fast.
constexpr auto kQuietPeriod = 400ms;

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int fd() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Dialed {
  Socket socket;
  int error = 0;  // errno of a failed connect
};

Dialed dial(uint16_t port) {
  Dialed d{Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(d.socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    d.error = errno;
    d.socket.reset();
  }
  return d;
}

struct Received {
  std::string bytes;
  bool closed = false;  // EOF or an error
  int error = 0;        // errno when the read failed
};

// Reads `fd` until `enough(bytes)` holds, the peer closes or `timeout` passes. A zero timeout
// still takes what has already arrived.
Received receive(int fd, std::chrono::milliseconds timeout, const std::function<bool(const std::string&)>& enough) {
  Received r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!enough(r.bytes)) {
    auto left = std::max(
        0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      if (left == 0ms) break;
      continue;
    }
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    r.closed = true;
    r.error = n < 0 ? errno : 0;
    break;
  }
  return r;
}

bool hasBanner(const std::string& s) { return s.find('\n') != std::string::npos; }
bool pastBanner(const std::string& s) { return hasBanner(s) && s.size() > s.find('\n') + 1; }
bool never(const std::string&) { return false; }
bool anything(const std::string& s) { return !s.empty(); }

// The server's identification line, read through `fd`; fails the test when it doesn't come.
void expectBanner(int fd) {
  auto r = receive(fd, 5s, hasBanner);
  EXPECT_TRUE(r.bytes.starts_with("SSH-2.0-")) << "got '" << r.bytes << "', closed " << r.closed;
}

void sendClientBanner(int fd) {
  ASSERT_EQ(::send(fd, kClientBanner.data(), kClientBanner.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kClientBanner.size()));
}

// Sends our banner on a connection whose server banner was read, and expects sshd's KEXINIT back:
// the connection relays both ways.
void expectRelaysBothWays(int fd) {
  sendClientBanner(fd);
  auto r = receive(fd, 5s, anything);
  EXPECT_FALSE(r.bytes.empty()) << "closed " << r.closed;
}

void expectReset(int fd) {
  auto r = receive(fd, 2s, never);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.error, ECONNRESET) << std::strerror(r.error);
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// OpenSSH's client logging in with the server's key through the relay. The host key is still
// checked strictly against the server's own known_hosts entry, so it is really that sshd talking.
std::vector<std::string> sshThrough(const TcpRelay& relay, const SshServer& server, const std::string& command) {
  return {"ssh", "-F", "/dev/null", "-p", std::to_string(relay.port()), "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + server.knownHostsPath().string(),
          "-o", "HostKeyAlias=[" + server.host() + "]:" + std::to_string(server.port()),
          "-o", "ConnectTimeout=5", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
          "-i", server.privateKeyPath().string(), server.user() + "@" + relay.host(), command};
}

std::string joinedForShell(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + shellQuoted(a);
  return out;
}

size_t openFdCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator{}));
}

struct Peers {
  std::unique_ptr<SshServer> server;
  std::unique_ptr<TcpRelay> relay;
};

Peers startPeers(SshServer::Options options = {}) {
  Peers p;
  p.server = SshServer::start(std::move(options));
  if (p.server) p.relay = TcpRelay::start(p.server->host(), p.server->port());
  return p;
}

TEST(TcpRelayTest, CarriesAnSshSessionWithMegabytesEachWay) {
  auto [server, relay] = startPeers();
  ASSERT_TRUE(server && relay);
  EXPECT_EQ(relay->host(), "127.0.0.1");
  EXPECT_NE(relay->port(), server->port());
  // Megabytes in both directions fill the socket buffers, so partial writes and back-pressure in
  // the relay are exercised, not just one small read each way.
  constexpr size_t kBytes = 3'000'000;
  auto remote = "wc -c && head -c " + std::to_string(kBytes) + " /dev/zero";
  ChildProcess::Options options;
  options.argv = {"sh", "-c",
                  "head -c " + std::to_string(kBytes) + " /dev/zero | " + joinedForShell(sshThrough(*relay, *server, remote))};
  ChildProcess client(std::move(options));
  ASSERT_EQ(client.wait(30s), 0) << client.err() << "\nsshd log:\n" << server->log();
  auto out = client.out();
  auto counted = std::to_string(kBytes) + "\n";
  EXPECT_TRUE(out.starts_with(counted)) << out.substr(0, 40);
  EXPECT_EQ(out.size(), counted.size() + kBytes);
  EXPECT_EQ(relay->acceptedCount(), 1u);
  EXPECT_TRUE(waitUntil([&] { return relay->activeCount() == 0; }, 2s)) << "the finished session is still counted";
}

TEST(TcpRelayTest, SeverAllResetsOpenConnectionsAndKeepsServingNewOnes) {
  auto [server, relay] = startPeers();
  ASSERT_TRUE(server && relay);
  auto first = dial(relay->port());
  auto second = dial(relay->port());
  ASSERT_EQ(first.error, 0);
  ASSERT_EQ(second.error, 0);
  expectBanner(first.socket.fd());
  expectBanner(second.socket.fd());
  EXPECT_EQ(relay->activeCount(), 2u);

  relay->severAll();
  EXPECT_EQ(relay->activeCount(), 0u) << "severAll returned before closing";
  expectReset(first.socket.fd());
  expectReset(second.socket.fd());

  auto third = dial(relay->port());
  ASSERT_EQ(third.error, 0);
  expectBanner(third.socket.fd());
  EXPECT_EQ(relay->acceptedCount(), 3u);
  EXPECT_EQ(relay->activeCount(), 1u);
}

TEST(TcpRelayTest, SeverAllEndsALiveSshSession) {
  auto [server, relay] = startPeers();
  ASSERT_TRUE(server && relay);
  ChildProcess::Options options;
  options.argv = sshThrough(*relay, *server, "echo started; sleep 600");
  ChildProcess client(std::move(options));
  ASSERT_TRUE(waitUntil([&] { return client.out().find("started") != std::string::npos; }, 10s))
      << client.err() << "\nsshd log:\n" << server->log();

  relay->severAll();
  auto status = client.wait(5s);
  ASSERT_TRUE(status) << "the client still runs after severAll()";
  EXPECT_EQ(*status, 255) << client.err();
}

TEST(TcpRelayTest, StopListeningRefusesNewDialsUntilResumedAndSparesOpenOnes) {
  auto [server, relay] = startPeers();
  ASSERT_TRUE(server && relay);
  auto port = relay->port();
  auto open = dial(port);
  ASSERT_EQ(open.error, 0);
  expectBanner(open.socket.fd());

  relay->stopListening();
  relay->stopListening();  // already stopped: nothing to do
  EXPECT_EQ(dial(port).error, ECONNREFUSED);
  expectRelaysBothWays(open.socket.fd());
  EXPECT_EQ(relay->activeCount(), 1u);

  ASSERT_TRUE(relay->resumeListening());
  EXPECT_TRUE(relay->resumeListening());  // already listening
  EXPECT_EQ(relay->port(), port);
  auto again = dial(port);
  ASSERT_EQ(again.error, 0);
  expectBanner(again.socket.fd());
  EXPECT_EQ(relay->acceptedCount(), 2u);
}

TEST(TcpRelayTest, BlackHoleHoldsNewConnectionsUntilLiftedThenDeliversWhatWaited) {
  auto [server, relay] = startPeers();
  ASSERT_TRUE(server && relay);
  auto before = dial(relay->port());
  ASSERT_EQ(before.error, 0);
  expectBanner(before.socket.fd());

  relay->setBlackHole(true);
  auto held = dial(relay->port());
  ASSERT_EQ(held.error, 0) << "a black hole still accepts";
  ASSERT_TRUE(waitUntil([&] { return relay->acceptedCount() == 2; }, 2s));
  sendClientBanner(held.socket.fd());
  auto quiet = receive(held.socket.fd(), kQuietPeriod, anything);
  EXPECT_EQ(quiet.bytes, "");
  EXPECT_FALSE(quiet.closed);
  // The connection from before the hole is untouched.
  expectRelaysBothWays(before.socket.fd());

  relay->setBlackHole(false);
  // Our banner waited in the relay and reaches sshd now: its KEXINIT answers it.
  auto late = receive(held.socket.fd(), 5s, pastBanner);
  EXPECT_TRUE(late.bytes.starts_with("SSH-2.0-")) << late.bytes;
  EXPECT_TRUE(pastBanner(late.bytes)) << "our banner was lost in the hole: " << late.bytes;
  auto after = dial(relay->port());
  ASSERT_EQ(after.error, 0);
  expectBanner(after.socket.fd());
  EXPECT_EQ(relay->activeCount(), 3u);
}

TEST(TcpRelayTest, FreezeStallsEveryConnectionWithoutClosingItUntilThawed) {
  auto [server, relay] = startPeers();
  ASSERT_TRUE(server && relay);
  auto open = dial(relay->port());
  ASSERT_EQ(open.error, 0);
  expectBanner(open.socket.fd());

  relay->setFrozen(true);
  // Sent right after setFrozen returned: nothing may slip through.
  sendClientBanner(open.socket.fd());
  auto fresh = dial(relay->port());
  ASSERT_EQ(fresh.error, 0) << "a frozen relay still accepts";
  // One quiet period covers both: the second is only checked for what arrived meanwhile.
  for (auto [s, wait] : {std::pair{&open.socket, kQuietPeriod}, std::pair{&fresh.socket, 0ms}}) {
    auto r = receive(s->fd(), wait, anything);
    EXPECT_EQ(r.bytes, "");
    EXPECT_FALSE(r.closed);
  }
  EXPECT_EQ(relay->activeCount(), 2u);

  relay->setFrozen(false);
  auto kex = receive(open.socket.fd(), 5s, anything);
  EXPECT_FALSE(kex.bytes.empty()) << "the bytes sent while frozen were lost, closed " << kex.closed;
  expectBanner(fresh.socket.fd());
}

TEST(TcpRelayTest, ClientHalfCloseEndsCleanlyAndResetEndsAtOnce) {
  auto [server, relay] = startPeers();
  ASSERT_TRUE(server && relay);
  auto halfClosed = dial(relay->port());
  auto reset = dial(relay->port());
  ASSERT_EQ(halfClosed.error, 0);
  ASSERT_EQ(reset.error, 0);
  expectBanner(halfClosed.socket.fd());
  expectBanner(reset.socket.fd());
  ASSERT_EQ(relay->activeCount(), 2u);

  // The relay passes our EOF on; sshd hangs up and its EOF must come back as an EOF, not a reset.
  ASSERT_EQ(::shutdown(halfClosed.socket.fd(), SHUT_WR), 0);
  auto end = receive(halfClosed.socket.fd(), 5s, never);
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.error, 0) << std::strerror(end.error);

  linger abort{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(reset.socket.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  reset.socket.reset();
  EXPECT_TRUE(waitUntil([&] { return relay->activeCount() == 0; }, 2s)) << relay->activeCount() << " still open";
  EXPECT_EQ(relay->acceptedCount(), 2u);
}

TEST(TcpRelayTest, TargetThatRefusesMakesTheRelayResetItsClient) {
  auto [server, relay] = startPeers();
  ASSERT_TRUE(server && relay);
  server->stop();
  auto refused = dial(relay->port());
  ASSERT_EQ(refused.error, 0) << "the relay itself still accepts";
  expectReset(refused.socket.fd());
  EXPECT_TRUE(waitUntil([&] { return relay->activeCount() == 0; }, 2s));

  ASSERT_TRUE(server->restart());
  auto back = dial(relay->port());
  ASSERT_EQ(back.error, 0);
  expectBanner(back.socket.fd());
}

TEST(TcpRelayTest, StartRejectsTargetsThatAreNotLoopbackLiterals) {
  // Rejected before any socket is made: nothing is sent anywhere.
  for (const char* host : {"192.0.2.1", "::ffff:192.0.2.1", "2001:db8::1", "localhost", ""}) {
    SCOPED_TRACE(host);
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(TcpRelay::start(host, 22)), "loopback");
  }
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(TcpRelay::start(host, 22));
  }
}

TEST(TcpRelayTest, DestructionResetsHeldAndFrozenConnectionsPromptlyAndClosesEveryFd) {
  auto server = SshServer::start();
  ASSERT_TRUE(server);
  auto fdsBefore = openFdCount();
  auto relay = TcpRelay::start(server->host(), server->port());
  ASSERT_TRUE(relay);
  auto live = dial(relay->port());
  ASSERT_EQ(live.error, 0);
  expectBanner(live.socket.fd());
  relay->setBlackHole(true);
  auto held = dial(relay->port());
  ASSERT_EQ(held.error, 0);
  ASSERT_TRUE(waitUntil([&] { return relay->acceptedCount() == 2; }, 2s));
  relay->setFrozen(true);

  auto started = std::chrono::steady_clock::now();
  relay.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  expectReset(live.socket.fd());
  expectReset(held.socket.fd());
  live.socket.reset();
  held.socket.reset();
  EXPECT_EQ(openFdCount(), fdsBefore) << "the relay leaked descriptors";
}

TEST(TcpRelayTest, ControlsMayRaceWithEachOtherAndWithTraffic) {
  // Held and frozen dials keep sshd's unauthenticated sessions open until severed; past the
  // default MaxStartups it would drop new ones at random.
  auto [server, relay] = startPeers({.extraConfig = {"MaxStartups 200"}});
  ASSERT_TRUE(server && relay);
  constexpr int kRounds = 25;
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) relay->setFrozen(i % 2 == 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) relay->setBlackHole(i % 2 == 0);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) relay->severAll();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      relay->stopListening();
      EXPECT_TRUE(relay->resumeListening());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto d = dial(relay->port());
      if (d.error != 0) continue;  // refused while stopped
      ++connected;
      receive(d.socket.fd(), 20ms, hasBanner);
    }
  });
  for (auto& t : threads) t.join();

  // Accepted dials are counted; one that was still queued when listening stopped is not.
  EXPECT_LE(relay->acceptedCount(), static_cast<size_t>(connected.load()));
  relay->setFrozen(false);
  relay->setBlackHole(false);
  relay->severAll();
  EXPECT_EQ(relay->activeCount(), 0u);
  auto after = dial(relay->port());
  ASSERT_EQ(after.error, 0);
  expectBanner(after.socket.fd());
}

}  // namespace
}  // namespace keldaro::test

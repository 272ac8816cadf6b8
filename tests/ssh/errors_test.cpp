// The error classifiers on the errors the engine really returns: each case brings about one
// failure against a real sshd (through a relay where the path must break) and checks what a
// caller is told to do about it.
#include "ssh/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/connection.h"
#include "ssh/manager.h"
#include "support/connected_manager.h"
#include "support/sshd.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::ssh {
namespace {

using namespace std::chrono_literals;
using test::SshServer;
using test::TcpRelay;

// One sshd that allows a single session channel per connection, a relay in front of it, and
// dials to either.
struct Peers {
  std::unique_ptr<SshServer> server;
  std::unique_ptr<TcpRelay> relay;
  test::TempDir dir;

  bool start() {
    server = SshServer::start({.extraConfig = {"MaxSessions 1"}});
    if (!server) return false;
    relay = TcpRelay::start(server->host(), server->port());
    return relay != nullptr;
  }
  DialOptions options(bool throughRelay) const {
    DialOptions o;
    o.host = throughRelay ? relay->host() : server->host();
    o.port = throughRelay ? relay->port() : server->port();
    o.user = server->user();
    o.password = server->password();
    o.handshakeTimeout = 5s;
    o.operationTimeout = 5s;
    o.knownHostsFile = dir.path() / "known_hosts";
    return o;
  }
  std::shared_ptr<Connection> dial(bool throughRelay = false) const {
    auto conn = Connection::dial(options(throughRelay));
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? *conn : nullptr;
  }
};

// The error of a call expected to fail, or a placeholder that fails the case.
template <class T>
Error failureOf(Result<T> r) {
  if (r) return Error("the call succeeded");
  return std::move(r.error());
}

TEST(ErrorClassifiers, RealFailuresAreClassifiedByWhatTheCallerCanDo) {
  struct Case {
    const char* name;
    std::function<Error(Peers&)> produce;
    bool capacity;  // the connection is fine, only this channel was refused
    bool gone;      // the connection itself is gone: reconnect
  };
  const Case cases[] = {
      {"MaxSessionsReached",
       [](Peers& p) {
         auto conn = p.dial();
         if (!conn) return Error("no connection");
         auto holder = conn->openSession();
         EXPECT_TRUE(holder) << holder.error().message();
         return failureOf(conn->openSession());
       },
       true, false},
      {"SubsystemRefusedOnALiveConnection",
       [](Peers& p) {
         auto conn = p.dial();
         if (!conn) return Error("no connection");
         auto channel = conn->openSession();
         if (!channel) return std::move(channel.error());
         return failureOf((*channel)->requestSubsystem("no-such-subsystem"));
       },
       false, false},
      {"RelaySevered",
       [](Peers& p) {
         auto conn = p.dial(true);
         if (!conn) return Error("no connection");
         p.relay->severAll();
         EXPECT_TRUE(test::waitUntil([&] { return conn->ended(); }, 10s));
         return failureOf(conn->openSession());
       },
       false, true},
      {"ChannelOpenWhenTheRelayIsSevered",
       [](Peers& p) {
         auto conn = p.dial(true);
         if (!conn) return Error("no connection");
         auto channel = conn->openSession();
         if (!channel) return std::move(channel.error());
         if (auto r = (*channel)->exec("sleep 60"); !r) return std::move(r.error());
         p.relay->severAll();
         std::vector<char> buf(64);
         return failureOf((*channel)->read(Stream::Stdout, buf));
       },
       false, true},
      {"ConnectionClosedByUs",
       [](Peers& p) {
         auto conn = p.dial();
         if (!conn) return Error("no connection");
         conn->close();
         EXPECT_TRUE(test::waitUntil([&] { return conn->ended(); }, 10s));
         return failureOf(conn->openSession());
       },
       false, true},
      {"ServerStopped",
       [](Peers& p) {
         auto conn = p.dial();
         if (!conn) return Error("no connection");
         p.server->stop();
         EXPECT_TRUE(test::waitUntil([&] { return conn->ended(); }, 10s));
         return failureOf(conn->openSession());
       },
       false, true},
      // Refused credentials are neither: a reconnect with them would be refused again.
      {"WrongPassword",
       [](Peers& p) {
         DialOptions o = p.options(false);
         o.password = "not the password";
         return failureOf(Connection::dial(o));
       },
       false, false},
      // A path that carries nothing is a time-out, which callers weigh themselves (a health check
      // counts it as gone, a command reports it); neither classifier claims it.
      {"FrozenPathOpenTimesOut",
       [](Peers& p) {
         auto conn = p.dial(true);
         if (!conn) return Error("no connection");
         p.relay->setFrozen(true);
         auto r = failureOf(conn->openSession(Clock::now() + 300ms));
         EXPECT_TRUE(r.is(ErrorKind::Timeout)) << r.message();
         p.relay->setFrozen(false);
         return r;
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    ASSERT_TRUE(peers.start());
    Error error = c.produce(peers);
    ASSERT_NE(error.message(), "the call succeeded");
    EXPECT_EQ(isChannelCapacityError(&error), c.capacity) << error.message();
    EXPECT_EQ(isUnderlyingConnError(&error), c.gone) << error.message();
    EXPECT_FALSE(IsReconnectInProgress(error)) << error.message();
  }
  EXPECT_FALSE(isChannelCapacityError(nullptr));
  EXPECT_FALSE(isUnderlyingConnError(nullptr));
}

// A health check on a server that has no channel to spare reports the refusal, never a lost
// connection, so nobody reconnects over it.
TEST(ErrorClassifiers, HealthCheckOnAFullServerIsARefusedChannel) {
  auto env = test::ConnectedManager::start({.server = {.extraConfig = {"MaxSessions 1"}}});
  ASSERT_TRUE(env);
  Result<std::shared_ptr<Channel>> holder = fail("not opened");
  // The one session the server allows, once it has let go of the home probe's.
  ASSERT_TRUE(test::waitUntil([&] {
    holder = env->client()->Client()->openSession();
    return holder.has_value();
  }));
  auto health = env->manager().CheckHealth(env->session());
  ASSERT_FALSE(health);
  const Error& e = health.error();
  EXPECT_TRUE(e.is(ErrorKind::ChannelRefused)) << e.message();
  EXPECT_TRUE(isChannelCapacityError(&e)) << e.message();
  EXPECT_FALSE(isUnderlyingConnError(&e)) << e.message();
  ASSERT_TRUE(e.cause());
  EXPECT_TRUE(isChannelCapacityError(e.cause())) << e.cause()->message();
}

// While one reconnect dials a path that swallows everything, a second one is turned away with
// "reconnect in progress", and neither classifier takes that for a broken connection.
TEST(ErrorClassifiers, ASecondReconnectIsToldOneIsInProgress) {
  auto env = test::ConnectedManager::start({.throughRelay = true});
  ASSERT_TRUE(env);
  auto& m = env->manager();
  auto client = env->client();
  env->relay()->setBlackHole(true);
  auto first = std::async(std::launch::async, [&] { return m.TryReconnect(env->session()); });
  ASSERT_TRUE(test::waitUntil([&] { return client->reconnecting(); }));
  auto second = m.TryReconnect(env->session());
  env->relay()->setBlackHole(false);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsReconnectInProgress(second.error()));
  EXPECT_EQ(second.error().message(), "正在重连中，请稍候");
  EXPECT_FALSE(isUnderlyingConnError(&second.error()));
  EXPECT_FALSE(isChannelCapacityError(&second.error()));
  (void)first.get();  // how the first one ends is not this test's question
}

}  // namespace
}  // namespace keldaro::ssh

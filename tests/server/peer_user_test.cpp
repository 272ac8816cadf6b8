/*
 * Checks that the client end of a TCP connection is traced to the user who owns it, and that
 * admission follows from that. listenOn opens a listener, dial connects to it, and acceptOne takes
 * the connection and records both addresses as text; the lookups in kSources and admitPeer then
 * work from that text. A Connection keeps both ends open for as long as the kernel has to list
 * them. Later tests repeat the question with descriptors exhausted, among ten thousand connections
 * held by a child process, across network namespaces and for another user; the last two need root.
 */
#include "server/peer_user.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "middleware/origin.h"
#include "server/server_fixtures.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/process_counts.h"

namespace keldaro::server {
namespace {

using namespace std::chrono_literals;

// Owns one descriptor, with -1 for none. It can be moved but not copied, since two owners would
// close the same number twice, the second time perhaps hitting a descriptor opened in between.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The size travels with the storage because bind and connect want the length of the actual family,
// 16 bytes for sockaddr_in and 28 for sockaddr_in6.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "fe80::a%vs" included; an IPv4 address for an AF_INET6 socket in its mapped form.
SocketAddress socketAddress(int family, const std::string& ip, uint16_t port) {
  SocketAddress a;
  addrinfo hints{};
  hints.ai_family = family;
  // Both flags restrict the call to literals, so no name server is asked. A zone such as "%vs"
  // becomes an interface index of the calling thread's network namespace.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ip.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    // The address returned has size 0, which bind and connect reject, so callers need no check of
    // their own.
    ADD_FAILURE() << "not an address: " << ip;
    return a;
  }
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  a.size = found->ai_addrlen;
  ::freeaddrinfo(found);
  return a;
}

// As the server's I/O layer spells it: a link-local address with its "%device".
std::pair<std::string, uint16_t> textOf(const sockaddr_storage& s) {
  char text[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return {text, ntohs(in->sin_port)};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  std::string out = text;
  char device[IF_NAMESIZE] = {};
  // An index has its name only inside its own network namespace, so this must run in the one the
  // socket belongs to. A zero index, or one without a name, adds no suffix.
  if (in6->sin6_scope_id != 0 && ::if_indextoname(in6->sin6_scope_id, device)) out += std::string("%") + device;
  return {out, ntohs(in6->sin6_port)};
}

// A listener of our own on `ip` ("::" is dual-stack), on a port the kernel picks.
struct Listener {
  Fd fd;
  uint16_t port = 0;
};

Listener listenOn(const std::string& ip) {
  int family = ip.find(':') == std::string::npos ? AF_INET : AF_INET6;
  Listener l{Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  if (!l.fd) return l;
  int off = 0;
  // Has to precede bind. Switching the option off explicitly lets "::" take IPv4 clients whatever
  // the system default is.
  if (family == AF_INET6) ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  SocketAddress a = socketAddress(family, ip, 0);
  if (::bind(l.fd.get(), a.get(), a.size) != 0 || ::listen(l.fd.get(), 4096) != 0) {
    ADD_FAILURE() << "cannot listen on " << ip << ": " << std::strerror(errno);
    l.fd.reset();
    return l;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&bound), &size);
  // Port 0 was requested, so the number actually chosen is known only from getsockname after bind.
  l.port = textOf(bound).second;
  return l;
}

// Both ends of one connection, and the pair as the accepting side sees it.
struct Connection {
  Fd client;
  Fd accepted;
  http::PeerAddress peer;
};

// A client socket of `family` dials `ip` at the listener's port. The client socket lives in the
// calling thread's network namespace.
Fd dial(const Listener& l, int family, const std::string& ip) {
  Fd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SocketAddress to = socketAddress(family, ip, l.port);
  // The blocking connect returns once the kernel has finished the handshake, which needs no
  // accept, so one thread can dial first and accept afterwards.
  if (!client || ::connect(client.get(), to.get(), to.size) != 0) {
    ADD_FAILURE() << "cannot dial " << ip << ": " << std::strerror(errno);
    return Fd();
  }
  return client;
}

// Takes the next connection queued on the listener and pairs it with `client`. The two belong
// together only if nothing else is queued, so each dial is to be followed by its accept.
std::optional<Connection> acceptOne(const Listener& l, Fd client) {
  Connection c{std::move(client), Fd(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)), {}};
  if (!c.client || !c.accepted) return std::nullopt;
  sockaddr_storage local{}, remote{};
  socklen_t size = sizeof local;
  ::getsockname(c.accepted.get(), reinterpret_cast<sockaddr*>(&local), &size);
  // getsockname stored the real length in `size`, so it goes back to the full capacity before the
  // second call.
  size = sizeof remote;
  ::getpeername(c.accepted.get(), reinterpret_cast<sockaddr*>(&remote), &size);
  // Local is the listener's side and remote the client's: for a client at port 40000 dialling port
  // 5000, localPort is 5000 and remotePort 40000.
  std::tie(c.peer.localIp, c.peer.localPort) = textOf(local);
  std::tie(c.peer.remoteIp, c.peer.remotePort) = textOf(remote);
  return c;
}

std::optional<Connection> connectOwn(const Listener& l, int family, const std::string& ip) {
  return acceptOne(l, dial(l, family, ip));
}

using test::descriptorCount;
using test::threadCount;

struct Source {
  const char* name;
  // A successful Result tells whether the client end is listed and, if it has an owner, the uid; a
  // failed one means the question could not be answered.
  Result<ClientEnd> (*find)(const http::PeerAddress&);
};
const Source kSources[] = {{"findClientEnd", findClientEnd},
                           {"sock_diag", findClientEndBySockDiag},
                           {"proc tables", findClientEndInProcTables}};

TEST(PeerUser, OwnConnectionIsLocalInEveryAddressForm) {
  struct Case {
    const char* name;
    const char* listenIp;
    int clientFamily;
    const char* dialIp;
    const char* seenAs;  // the peer's address as the accepting side reports it
  } cases[] = {
      {"V4Loopback", "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"V4LoopbackBeyondTheFirst", "127.3.4.5", AF_INET, "127.3.4.5", "127.0.0.1"},
      {"V6Loopback", "::1", AF_INET6, "::1", "::1"},
      {"V4ClientOfDualStackListener", "::", AF_INET, "127.0.0.1", "::ffff:127.0.0.1"},
      {"MappedV6ClientOfDualStackListener", "::", AF_INET6, "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l = listenOn(c.listenIp);
    auto conn = connectOwn(l, c.clientFamily, c.dialIp);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->peer.remoteIp, c.seenAs);
    for (const auto& source : kSources) {
      auto end = source.find(conn->peer);
      ASSERT_TRUE(end) << source.name << ": " << end.error().message();
      EXPECT_TRUE(end->listed) << source.name;
      // The uid is optional and an unset one equals no value, so this also demands that an owner
      // was found.
      EXPECT_EQ(end->uid, ::geteuid()) << source.name;
    }
    EXPECT_EQ(admitPeer(conn->peer), http::Admission::Local);
  }
}

// A client end no process holds any more has no owner: the kernel may report uid 0 for it, which
// a server run as root would take for its own user.
TEST(PeerUser, ClosedClientEndIsNeverLocal) {
  Listener l = listenOn("127.0.0.1");
  auto conn = connectOwn(l, AF_INET, "127.0.0.1");
  ASSERT_TRUE(conn);
  // Only the client's side closes. The accepted end stays open, so the kernel keeps the
  // half-closed client end in its tables with no process behind it, which is why it must still be
  // listed below.
  conn->client.reset();
  for (const auto& source : kSources) {
    auto end = source.find(conn->peer);
    ASSERT_TRUE(end) << source.name << ": " << end.error().message();
    EXPECT_TRUE(end->listed) << source.name;
    EXPECT_FALSE(end->uid) << source.name << " uid " << *end->uid;
  }
  EXPECT_EQ(admitPeer(conn->peer), http::Admission::Refused);
}

// A pair the tables do not hold at either end proves nothing about where the client is.
TEST(PeerUser, PairListedAtNeitherEndIsUnavailable) {
  Listener l = listenOn("127.0.0.1");
  // A "client" on the listener's own address and port: an exact lookup that misses falls back to
  // the listener there, which must not count as the client.
  http::PeerAddress unknown{"127.0.0.1", 1, "127.0.0.1", l.port};
  for (const auto& source : kSources) EXPECT_FALSE(source.find(unknown)) << source.name;
  EXPECT_EQ(admitPeer(unknown), http::Admission::Unavailable);
  EXPECT_EQ(admitPeer({"10.0.0.1", 9961, "10.0.0.2", 40000}), http::Admission::Unavailable);
  // Text that does not parse ends as Unavailable too, like a missing pair, and not as Refused or
  // Remote.
  EXPECT_EQ(admitPeer({"not an address", 1, "127.0.0.1", 2}), http::Admission::Unavailable);
}

// Puts the descriptor limit back when it goes, however the test ends.
class FileLimitRestorer {
 public:
  // If the limits cannot be read, ok_ stays false and the destructor leaves them alone instead of
  // applying zeros.
  FileLimitRestorer() { ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0; }
  ~FileLimitRestorer() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }
  // Lowers the soft limit so that only descriptor numbers below `end` can be opened.
  bool lowerTo(int end) {
    rlimit tight = saved_;
    // Only the soft limit changes. The hard limit keeps its saved value, because an unprivileged
    // process could not raise it again.
    tight.rlim_cur = static_cast<rlim_t>(end);
    return ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(PeerUser, ExhaustedDescriptorsMakeTheRuleUnavailable) {
  Listener l = listenOn("127.0.0.1");
  auto conn = connectOwn(l, AF_INET, "127.0.0.1");
  ASSERT_TRUE(conn);
  // Establishes that the pair is Local while descriptors are available, so that the later change
  // can be put down to the shortage.
  ASSERT_EQ(admitPeer(conn->peer), http::Admission::Local);
  {
    FileLimitRestorer limit;
    // The headroom keeps the filling loop short: with the accepted descriptor at 10 the limit is
    // 74, and numbers up to 73 can be opened.
    ASSERT_TRUE(limit.ok() && limit.lowerTo(conn->accepted.get() + 64));
    // Declared after `limit`, so these descriptors are closed before the limit is put back.
    std::vector<Fd> filler;
    // Takes each free number until open fails. By then `fd` has been moved from and the failed
    // temporary is empty, so no close can disturb errno before the next line reads it.
    for (Fd fd; (fd = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));) filler.push_back(std::move(fd));
    ASSERT_EQ(errno, EMFILE);
    // The shortage must surface as a failed lookup, not as an unlisted client, which would pass
    // for a remote one.
    EXPECT_FALSE(findClientEnd(conn->peer));
    EXPECT_EQ(admitPeer(conn->peer), http::Admission::Unavailable);
  }
  // The same pair is Local again, so the failure was not remembered.
  EXPECT_EQ(admitPeer(conn->peer), http::Admission::Local);
}

TEST(PeerUser, LookupsLeaveNoDescriptorOpen) {
  Listener l = listenOn("127.0.0.1");
  auto live = connectOwn(l, AF_INET, "127.0.0.1");
  auto closed = connectOwn(l, AF_INET, "127.0.0.1");
  ASSERT_TRUE(live && closed);
  closed->client.reset();
  http::PeerAddress unknown{"127.0.0.1", 1, "127.0.0.1", 2};
  // Counted once both connections exist and one client is closed, so that the setup does not move
  // the figures.
  int before = descriptorCount();
  int threadsBefore = threadCount();
  for (int i = 0; i < 20; ++i) {
    // An owned end, an end without an owner and a missing pair give different results, and each
    // must give back what it opened. 20 rounds of 3 lookups on 3 pairs make 180.
    for (const auto& source : kSources) {
      (void)source.find(live->peer);
      (void)source.find(closed->peer);
      (void)source.find(unknown);
    }
  }
  int after = descriptorCount();
  std::cout << "after 180 lookups: descriptors " << before << " -> " << after << ", threads " << threadsBefore << " -> "
            << threadCount() << "\n";
  EXPECT_EQ(after, before);
  EXPECT_EQ(threadCount(), threadsBefore);
}

// A child process holding `count` client sockets dialled to 127.0.0.1:`port`, until destroyed:
// both ends of that many connections do not fit within one process's descriptor limit.
class ClientCrowd {
 public:
  ClientCrowd(uint16_t port, int count) {
    // The child reports on `ready` and waits on `hold`. If a pipe or the fork fails, pid_ is -1
    // and started() is false.
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    // Resolved before the fork, since getaddrinfo may allocate.
    SocketAddress to = socketAddress(AF_INET, "127.0.0.1", port);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the child of a threaded process may not allocate.
      ::close(ready[0]);
      ::close(hold[1]);
      for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, to.get(), to.size) != 0) ::_exit(1);
        // Reset at exit rather than linger in TIME_WAIT, swelling the tables for later tests.
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      char done = 'r';
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      char byte;
      // Nothing is written to `hold`; read returns 0 once its last write end is closed. The child
      // has closed its own copy, or it would keep itself waiting forever.
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ready_ = Fd(ready[0]);
    hold_ = Fd(hold[1]);
  }
  ~ClientCrowd() {
    // Closing the pipe lets the child exit; waiting for it first would never return.
    hold_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  // True iff every client has connected within `timeout`.
  bool waitReady(std::chrono::milliseconds timeout) {
    pollfd p{ready_.get(), POLLIN, 0};
    char byte;
    // poll also wakes when the child has exited early, but read then returns 0 instead of 1, so
    // the answer is false without using up the timeout.
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(ready_.get(), &byte, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  Fd ready_, hold_;
};

// Not a timing assertion: the figure is printed; the lookup must stay right among many others.
TEST(PeerUser, OneLookupAmongTenThousandConnections) {
  constexpr int kConnections = 10000;
  Listener l = listenOn("127.0.0.1");
  ASSERT_TRUE(l.fd);
  auto first = connectOwn(l, AF_INET, "127.0.0.1");
  ASSERT_TRUE(first);
  std::vector<Fd> accepted;  // outlives the crowd, whose resets then leave nothing behind
  accepted.reserve(kConnections);
  ClientCrowd crowd(l.port, kConnections);
  ASSERT_TRUE(crowd.started());
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Accepting has to go on while the child dials: 10000 connections exceed the listener's backlog
  // of at most 4096, and further connects would stall.
  while (static_cast<int>(accepted.size()) < kConnections && std::chrono::steady_clock::now() < deadline) {
    pollfd p{l.fd.get(), POLLIN, 0};
    // Polling for one second at a time keeps accept4 from blocking, so the deadline is looked at
    // again even if the child stops dialling.
    if (::poll(&p, 1, 1000) != 1) continue;
    Fd fd(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(fd) << "after " << accepted.size() << " connections: " << std::strerror(errno);
    accepted.push_back(std::move(fd));
  }
  ASSERT_EQ(static_cast<int>(accepted.size()), kConnections);
  ASSERT_TRUE(crowd.waitReady(30s));
  // Together with `first`, this gives one connection older than the crowd and one newer. The
  // crowd's connections are all accepted by now, so the next one queued is this one.
  auto last = connectOwn(l, AF_INET, "127.0.0.1");
  ASSERT_TRUE(last);

  auto timed = [](auto&& lookup) {
    auto t0 = std::chrono::steady_clock::now();
    auto answer = lookup();
    return std::make_pair(answer, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  for (const Connection* c : {&*first, &*last}) {
    auto [admission, took] = timed([&] { return admitPeer(c->peer); });
    EXPECT_EQ(admission, http::Admission::Local);
    auto [scanned, scanTook] = timed([&] { return findClientEndInProcTables(c->peer); });
    EXPECT_TRUE(scanned && scanned->uid == ::geteuid());
    std::cout << "with " << kConnections << " connections open: admitPeer " << took << " ms, /proc scan " << scanTook
              << " ms\n";
  }
}

TEST(PeerUser, ClientInAnotherNamespaceIsRemoteAndOneInTheSameIsLocal) {
  ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  // Ends at the "%" because the device to append is that of the dialling side, which differs
  // between the two namespaces.
  const std::string serverLinkLocal = std::string(TwoHosts::kServerLinkLocal) + "%";
  struct Case {
    const char* name;
    const test::NetNamespace* clientSide;
    const char* listenIp;
    int family;
    std::string dialIp;
    http::Admission want;
  } cases[] = {
      {"SameMachineNonLoopbackAddress", &hosts.server, TwoHosts::kServerIp, AF_INET, TwoHosts::kServerIp,
       http::Admission::Local},
      {"OtherMachine", &hosts.client, TwoHosts::kServerIp, AF_INET, TwoHosts::kServerIp, http::Admission::Remote},
      {"SameMachineLinkLocal", &hosts.server, "::", AF_INET6, serverLinkLocal + TwoHosts::kServerDevice,
       http::Admission::Local},
      {"OtherMachineLinkLocal", &hosts.client, "::", AF_INET6, serverLinkLocal + TwoHosts::kClientDevice,
       http::Admission::Remote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    // A socket stays in the network namespace it was created in, so `l` can be used later from
    // elsewhere.
    test::runInNamespace(hosts.server, [&] { l = listenOn(c.listenIp); });
    ASSERT_TRUE(l.fd);
    Fd client;
    test::runInNamespace(*c.clientSide, [&] { client = dial(l, c.family, c.dialIp); });
    std::optional<Connection> conn;
    // Runs in the server's namespace so that textOf can turn the interface index into the name
    // valid there.
    test::runInNamespace(hosts.server, [&] { conn = acceptOne(l, std::move(client)); });
    ASSERT_TRUE(conn);
    // None of these addresses may be a loopback one, so that a Local answer cannot rest on the
    // address alone.
    EXPECT_FALSE(middleware::isLoopbackPeer(conn->peer.remoteIp)) << conn->peer.remoteIp;
    // Lookups run in the server's namespace, whose socket tables hold a client end only if it was
    // created there.
    test::runInNamespace(hosts.server, [&] {
      for (const auto& source : kSources) {
        auto end = source.find(conn->peer);
        ASSERT_TRUE(end) << source.name << ": " << end.error().message();
        EXPECT_EQ(end->listed, c.want == http::Admission::Local) << source.name;
      }
      EXPECT_EQ(admitPeer(conn->peer), c.want);
    });
  }
}

// End to end: another account is refused whatever local address it dials, the owner served.
TEST(PeerUser, AnotherLocalUserIsRefusedOnEveryLocalAddress) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs a client as another user, which needs root";
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  struct Case {
    const char* name;
    const test::NetNamespace* ns;  // null: this test's own namespace
    const char* listen;
    const char* dialHost;
  } cases[] = {
      {"Loopback", nullptr, "127.0.0.1:0", "127.0.0.1"},
      {"NonLoopbackLocalAddress", &hosts.server, "0.0.0.0:0", TwoHosts::kServerIp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config::defaultConfig();
    cfg.server.host = std::string(c.listen).substr(0, std::string(c.listen).rfind(':'));
    // Held by pointer so that the server can be constructed inside the namespace and live on after
    // that call.
    std::unique_ptr<RunningServer> s;
    auto start = [&] { s = std::make_unique<RunningServer>(cfg, nullptr, c.listen); };
    if (c.ns) test::runInNamespace(*c.ns, start);
    else start();
    ASSERT_TRUE(s && s->port() != 0);
    std::string url = s->url("/api/v1/settings", c.dialHost);
    auto inPlace = [&](std::vector<std::string> argv) { return c.ns ? c.ns->wrap(std::move(argv)) : argv; };

    // curl starts after setpriv has switched user, so its socket belongs to that account. The -w
    // text puts a space and the status after the body, hence the 403 ending the expected output.
    test::ChildProcess other({.argv = inPlace({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "curl",
                                               "-s", "--max-time", "10", "-w", " %{http_code}", url})});
    ASSERT_TRUE(other.wait(20s));
    EXPECT_EQ(other.out(), R"({"message":"local browser required"} 403)") << other.err();

    // The same request as the test's own user; the body is discarded, so the output is the bare
    // status.
    test::ChildProcess same({.argv = inPlace({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", url})});
    ASSERT_TRUE(same.wait(20s));
    EXPECT_EQ(same.out(), "200") << same.err();
  }
}

}  // namespace
}  // namespace keldaro::server

// Terminal keystroke-to-echo latency and output throughput through bridge::HandleWebSocket
// on an in-process HTTP server, against OpenSSH's `ssh -tt`, both served by one sshd on loopback in
// the same run. Needs root: the sshd fixture makes a throwaway account.
// Also the memory and threads that many open terminals cost over the idle server.
// Knobs (environment): BENCH_TERM_KEYS, BENCH_TERM_WARMUP, BENCH_TERM_MB, BENCH_TERM_ROUNDS,
// BENCH_TERM_OPEN.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config.h"
#include "../stats.h"
#include "http/router.h"
#include "http/websocket.h"
#include "bridge/bridges.h"
#include "ssh/manager.h"
#include "support/process_counts.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/ws_client.h"
#include "utils/result.h"

// Takes three measurements in a row over one sshd and one SSH session: the cost of many open
// terminals, the round trip of single keystrokes, and bulk output. OurTerminal and SshInPty share
// no base class but offer the same type and readUntil, so the templates startEcho and keystroke
// drive either one. A terminal must pass through startEcho before keystroke, which accepts nothing
// but the typed byte as an answer. Set-up goes from sshd to the manager's session to the web
// server, whose /term handler joins a socket to that session. The first failure travels up as a
// Result and ends run with 1.
extern char** environ;

namespace keldaro::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSsh = "/usr/bin/ssh";
// Typed into a login shell on both sides: from then on every byte typed comes straight back from
// cat, with no line discipline in between, and "R2" tells that it runs.
constexpr std::string_view kEchoSetup = "stty raw -echo; echo R$((1+1)); exec cat\r";
// The shell has to evaluate $((1+1)) to produce this text. The typed line itself holds
// "R$((1+1))", so a tty echoing the command back cannot be mistaken for the answer.
constexpr std::string_view kEchoReady = "R2";
// Bounds one whole SshInPty::readUntil call, not each read in it.
constexpr auto kReadLimit = std::chrono::seconds(30);

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Nearest rank, so an even count gives the lower of the two middle values: for {1, 2} the rank is
// ceil(0.5 * 2) = 1, which picks 1.
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// A login shell through our bridge: a WebSocket client on the in-process server's terminal route.
class OurTerminal {
 public:
  static Result<std::unique_ptr<OurTerminal>> open(uint16_t port) {
    std::unique_ptr<OurTerminal> t(new OurTerminal());
    if (!t->ws_.connect(port, "/term")) return fail(fmt::format("WebSocket upgrade refused ({})", t->ws_.status()));
    // The announcement is consumed here, so a later readUntil or drain sees only what follows it.
    auto first = t->ws_.read();
    if (!first || !first->text || first->data.find("terminal_session") == std::string::npos) {
      return fail("no terminal announcement");
    }
    return t;
  }
  Result<void> type(std::string_view keys) {
    if (!ws_.send(std::string(keys))) return fail("WebSocket send failed");
    return {};
  }
  // Reads output until `done` holds for what arrived since the call; fails when the socket ends.
  template <class Done>
  Result<void> readUntil(Done done) {
    // Starts empty on each call, and `done` is asked once before anything is read, so it must
    // return false for an empty string. Bytes that arrive in the same message after the match are
    // dropped with `got`, not kept for the next call.
    std::string got;
    while (!done(got)) {
      auto m = ws_.read();
      if (!m) return fail("the terminal ended; output so far: " + got.substr(0, 200));
      got += m->data;
    }
    return {};
  }
  // Reads to the end of the connection; the byte count of what came.
  uint64_t drain() {
    uint64_t n = 0;
    while (auto m = ws_.read()) n += m->data.size();
    return n;
  }
  void close() { ws_.close(); }

 private:
  OurTerminal() = default;
  test::WsClient ws_;
};

// OpenSSH's client in a pseudo-terminal of ours (forkpty), as a terminal emulator runs it.
class SshInPty {
 public:
  // `args` becomes argv as it stands, so its first element must be the program name.
  static Result<std::unique_ptr<SshInPty>> start(std::vector<std::string> args) {
    std::unique_ptr<SshInPty> s(new SshInPty());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    struct winsize size {.ws_row = 40, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    // The child gets the slave side as its controlling terminal and standard streams; this process
    // keeps the master, through which it types and reads.
    s->pid_ = ::forkpty(&s->master_, nullptr, nullptr, &size);
    if (s->pid_ < 0) return fail(fmt::format("forkpty: {}", std::strerror(errno)));
    // In the child, where only exec or _exit may follow. _exit skips destructors and the flushing
    // of stdio buffers copied from the parent, which would otherwise print their contents twice.
    if (s->pid_ == 0) {
      ::execv(kSsh, argv.data());
      ::_exit(127);
    }
    return s;
  }
  ~SshInPty() {
    // pid_ is -1 before and after a failed forkpty, and kill(-1) would signal every process this
    // one may signal. The waitpid reaps the child so that no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // A copy would signal the same pid and close the same descriptor a second time.
  SshInPty(const SshInPty&) = delete;
  SshInPty& operator=(const SshInPty&) = delete;

  Result<void> type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(fmt::format("write to the pty: {}", std::strerror(errno)));
      // A pty may take only part of a write; the loop goes on with the rest until nothing is left.
      keys.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  template <class Done>
  Result<void> readUntil(Done done) {
    std::string got;
    char buf[8192];
    // Fixed once at entry, so output that trickles in without satisfying `done` cannot extend the
    // wait.
    auto deadline = Clock::now() + kReadLimit;
    while (!done(got)) {
      pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail("ssh: no answer in time; output so far: " + got.substr(0, 200));
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      // A poll that timed out goes back to the top, where the deadline check returns the error
      // with the output so far.
      if (r <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // On Linux a master whose slave side has been closed reads as EIO rather than 0, so a
      // negative count is the usual sign that ssh has gone.
      if (n <= 0) return fail("ssh ended; output so far: " + got.substr(0, 200));
      got.append(buf, static_cast<size_t>(n));
    }
    return {};
  }

 private:
  SshInPty() = default;
  pid_t pid_ = -1;
  int master_ = -1;
};

// Runs `ssh <args>` with standard input and output on /dev/null and standard error to `errorLog`;
// fails unless it exits 0.
Result<void> runSsh(std::vector<std::string> args, const fs::path& errorLog) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // O_CLOEXEC closes the originals in the child at exec. The copies made by dup2 on descriptors 0
  // to 2 do not carry the flag and stay open.
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int errFd = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (nullFd < 0 || errFd < 0) return fail(fmt::format("cannot open /dev/null or {}", errorLog.string()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, nullFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, nullFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kSsh, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(nullFd);
  ::close(errFd);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", kSsh, std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(fmt::format("waitpid: {}", std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The number is the raw wait status, not the exit code: an exit code of 1 shows as 256, 255 as
    // 65280.
    return fail(fmt::format("ssh ended with wait status {}; see {}", status, errorLog.string()));
  }
  return {};
}

// One keystroke: the time from typing `key` until it came back.
template <class Terminal>
Result<double> keystroke(Terminal& t, char key) {
  // The clock starts before the write, so the figure covers sending, the remote cat and the way
  // back.
  auto start = Clock::now();
  if (auto r = t.type(std::string_view(&key, 1)); !r) return fail(std::move(r.error()));
  std::optional<Error> wrong;
  auto r = t.readUntil([&](const std::string& got) {
    // Any first output ends the wait, right or wrong. A wrong one is noted in `wrong` and reported
    // afterwards, which fails at once instead of waiting for a byte that may never come.
    if (!got.empty() && got != std::string(1, key)) {
      wrong = Error(fmt::format("typed '{}', got {} bytes: '{}'", key, got.size(), got.substr(0, 40)));
    }
    return !got.empty();
  });
  auto end = Clock::now();
  if (!r) return fail(std::move(r.error()));
  if (wrong) return fail(std::move(*wrong));
  return millis(end - start);
}

template <class Terminal>
Result<void> startEcho(Terminal& t) {
  if (auto r = t.type(kEchoSetup); !r) return r;
  return t.readUntil([](const std::string& got) { return got.find(kEchoReady) != std::string::npos; });
}

int failWith(const Error& error) {
  std::string text = error.message();
  // Adds each deeper cause, but skips one whose message the text already holds, so wrapped errors
  // are not printed twice.
  for (const Error* e = error.cause(); e; e = e->cause()) {
    if (text.find(e->message()) == std::string::npos) text += ": " + e->message();
  }
  fmt::print(stderr, "terminal bench failed: {}\n", text);
  return 1;
}

int run() {
  const int keys = envCount("BENCH_TERM_KEYS", 1000);
  const int warmup = envCount("BENCH_TERM_WARMUP", 100);
  const int megabytes = envCount("BENCH_TERM_MB", 200);
  const int rounds = envCount("BENCH_TERM_ROUNDS", 3);

  spdlog::set_level(spdlog::level::warn);
  // Read before sshd starts because MaxSessions is derived from it: the default of 100 gives 116,
  // leaving 16 channels beyond the terminals held open. OpenSSH's own default of 10 would refuse
  // most of them.
  const int openTerminals = envCount("BENCH_TERM_OPEN", 100);
  // Every terminal is a session channel of the one connection.
  auto server = test::SshServer::start(test::SshServer::Options{
      .passwordAuth = false, .extraConfig = {fmt::format("MaxSessions {}", openTerminals + 16)}});
  if (!server) {
    fmt::print(stderr, "terminal bench failed: sshd did not start\n");
    return 1;
  }
  test::TempDir dir;
  const fs::path errorLog = dir.path() / "ssh-stderr.log";

  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  auto manager = ssh::NewManager(cfg, ssh::ManagerOptions{.knownHostsFile = dir.path() / "known_hosts"});
  auto session = manager->Connect(ssh::ConnectRequest{.Host = server->host(), .Port = server->port(),
                                                      .Username = server->user(),
                                                      .KeyFile = server->privateKeyPath().string()});
  if (!session) return failWith(std::move(session.error()).wrap("keldaro connect: "));
  const std::string id = (*session)->ID;
  // The handler holds `manager` and `id` by reference. `web` is declared after both and so is
  // destroyed before them; keep that order.
  test::TestServer web([&](http::Router& r) {
    r.get("/term", [&](http::Context& ctx) {
      auto ws = ctx.upgradeWebSocket();
      if (!ws) return;
      if (auto done = bridge::HandleWebSocket(*manager, id, *ws, ""); !done) {
        fmt::print(stderr, "HandleWebSocket: {}\n", done.error().message());
      }
    });
  });

  // The first element is the program name, for use as argv. -F /dev/null keeps ssh configuration
  // files out of the run, BatchMode turns a prompt into a failure, and -tt forces a remote pty
  // even when standard input is /dev/null, as in runSsh. The destination stays last so that a
  // command can be appended.
  const std::vector<std::string> sshArgs{kSsh, "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                                         "-i", server->privateKeyPath().string(), "-p", std::to_string(server->port()),
                                         "-o", "UserKnownHostsFile=" + server->knownHostsPath().string(),
                                         "-o", "StrictHostKeyChecking=yes", "-tt", server->user() + "@" + server->host()};
  fmt::print("sshd on {}:{}; keldaro: bridge::HandleWebSocket behind an in-process HTTP server, read by a "
             "WebSocket client; openssh: {} -tt\n",
             server->host(), server->port(), kSsh);
  std::fflush(stdout);

  // Many open terminals, against the idle server: resident memory and threads of this process
  // (the server, its SSH connection and the bench's blocking clients, which hold no thread).
  {
    {
      // One terminal first, so that the pools have started what they keep.
      auto warm = OurTerminal::open(web.port());
      if (!warm) return failWith(warm.error());
      if (auto r = startEcho(**warm); !r) return failWith(std::move(r.error()).wrap("warm-up: "));
      (*warm)->close();
    }
    // Waits for the warm-up terminal to leave the manager's list, so that it is not part of the
    // baseline; the deadline keeps this from waiting forever.
    const auto idleDeadline = Clock::now() + std::chrono::seconds(10);
    while (!manager->ListTerminals().empty() && Clock::now() < idleDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const long rssBefore = test::statusKb("VmRSS");
    const int threadsBefore = test::threadCount();
    // Holds the clients so that their sockets stay open until the second reading of memory and
    // threads.
    std::vector<std::unique_ptr<OurTerminal>> open;
    for (int i = 0; i < openTerminals; ++i) {
      auto t = OurTerminal::open(web.port());
      if (!t) return failWith(std::move(t.error()).wrap(fmt::format("terminal {}: ", i)));
      open.push_back(std::move(*t));
    }
    // Each one used as a person would: a command and its answer.
    for (auto& t : open) {
      if (auto r = t->type("echo R$((1+1))\r"); !r) return failWith(r.error());
    }
    // A separate loop from the typing, so the commands are all sent before the first answer is
    // awaited and the terminals are busy together.
    for (auto& t : open) {
      auto r = t->readUntil([](const std::string& got) { return got.find(kEchoReady) != std::string::npos; });
      if (!r) return failWith(std::move(r.error()).wrap("open terminal: "));
    }
    const long rssOpen = test::statusKb("VmRSS");
    const int threadsOpen = test::threadCount();
    fmt::print("{} open terminals: +{:.1f} MiB resident, +{} threads over the idle server ({:.1f} MiB, {} threads)  "
               "(target: within 30 MiB and 4 threads)\n",
               openTerminals, static_cast<double>(rssOpen - rssBefore) / 1024, threadsOpen - threadsBefore,
               static_cast<double>(rssBefore) / 1024, threadsBefore);
    std::fflush(stdout);
    for (auto& t : open) t->close();
  }

  // Keystrokes, ours and the anchor's in turn so that a change in load falls on both alike.
  {
    auto ours = OurTerminal::open(web.port());
    if (!ours) return failWith(ours.error());
    auto anchor = SshInPty::start(sshArgs);
    if (!anchor) return failWith(anchor.error());
    if (auto r = startEcho(**ours); !r) return failWith(std::move(r.error()).wrap("keldaro echo: "));
    if (auto r = startEcho(**anchor); !r) return failWith(std::move(r.error()).wrap("openssh echo: "));
    std::vector<double> a, b;
    for (int i = 0; i < warmup + keys; ++i) {
      // Neighbouring keys always differ, so a late echo of the previous key shows up as a wrong
      // answer instead of a very short time. After 'z' at i = 25 it starts again with 'a'.
      char key = static_cast<char>('a' + i % 26);
      auto x = keystroke(**ours, key);
      if (!x) return failWith(std::move(x.error()).wrap("keldaro keystroke: "));
      auto y = keystroke(**anchor, key);
      if (!y) return failWith(std::move(y.error()).wrap("openssh keystroke: "));
      // With the defaults 1100 pairs are typed; the first 100 are dropped and 1000 are kept per
      // side.
      if (i >= warmup) {
        a.push_back(*x);
        b.push_back(*y);
      }
    }
    (*ours)->close();
    // With 1000 samples p50 is the 500th smallest and p99 the 990th. The differences printed below
    // are between these percentiles, not percentiles of the paired differences.
    double a50 = percentile(a, 0.5), a99 = percentile(a, 0.99);
    double b50 = percentile(b, 0.5), b99 = percentile(b, 0.99);
    fmt::print("echo keldaro: p50 {:.3f} ms, p99 {:.3f} ms ({} keystrokes)\n", a50, a99, keys);
    fmt::print("echo openssh: p50 {:.3f} ms, p99 {:.3f} ms ({} keystrokes)\n", b50, b99, keys);
    fmt::print("echo keldaro - openssh: p50 {:+.3f} ms, p99 {:+.3f} ms; ratio p50 {:.2f}, p99 {:.2f}  "
               "(target: p99 within +1 ms)\n",
               a50 - b50, a99 - b99, a50 / b50, a99 / b99);
    std::fflush(stdout);
  }

  // Output throughput, both through a remote pty.
  const std::string producer = fmt::format("head -c {}M /dev/zero | base64", megabytes);
  std::vector<std::string> sshSetupArgs = sshArgs;
  sshSetupArgs.push_back("true");
  std::vector<std::string> sshRunArgs = sshArgs;
  sshRunArgs.push_back(producer);
  // Our terminals use a connection that already exists, while each ssh run makes its own. The time
  // of a bare `true` estimates that extra cost, to be subtracted from the anchor's runs.
  std::vector<double> setup;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    if (auto r = runSsh(sshSetupArgs, errorLog); !r) return failWith(std::move(r.error()).wrap("openssh true: "));
    setup.push_back(seconds(Clock::now() - start));
  }
  const double sshSetup = median(setup);
  std::vector<double> ourRates, anchorRates;
  // Counted on our side and used for both rates, since the anchor's output goes to /dev/null
  // uncounted. For 200 MiB of input base64 yields about 280 million characters plus line ends; the
  // prompt and the echoed command count too.
  uint64_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    auto ours = OurTerminal::open(web.port());
    if (!ours) return failWith(ours.error());
    // Started after the terminal is open, so opening it is not timed.
    auto start = Clock::now();
    // The `exit` ends the login shell and with it the terminal; without it drain would go on
    // waiting for the connection to end.
    if (auto r = (*ours)->type(producer + "; exit\r"); !r) return failWith(r.error());
    bytes = (*ours)->drain();
    double ourTime = seconds(Clock::now() - start);

    start = Clock::now();
    if (auto r = runSsh(sshRunArgs, errorLog); !r) return failWith(std::move(r.error()).wrap("openssh output: "));
    // A run of 1.20 s with 0.15 s of set-up counts as 1.05 s. The floor of 1 ms keeps the divisor
    // positive when a small BENCH_TERM_MB makes the run as short as the set-up.
    double anchorTime = std::max(1e-3, seconds(Clock::now() - start) - sshSetup);
    // Decimal megabytes: 280 million bytes in 1.4 s give 200 MB/s.
    ourRates.push_back(static_cast<double>(bytes) / ourTime / 1e6);
    anchorRates.push_back(static_cast<double>(bytes) / anchorTime / 1e6);
  }
  double ourRate = median(ourRates), anchorRate = median(anchorRates);
  fmt::print("output keldaro: {:.0f} MB/s ({} bytes of `{}` through the pty and the WebSocket, median of {})\n",
             ourRate, bytes, producer, rounds);
  fmt::print("output openssh: {:.0f} MB/s (`ssh -tt` to /dev/null, its {:.0f} ms of set-up taken out)\n", anchorRate,
             sshSetup * 1000);
  fmt::print("output ratio (keldaro/openssh throughput): {:.2f}  (target >= 0.8)\n", ourRate / anchorRate);
  return 0;
}

}  // namespace
}  // namespace keldaro::bench

int main() { return keldaro::bench::run(); }

// Command round trip and parallel commands on one SSH connection, against OpenSSH's `ssh` client
// reusing a master connection, both served by one sshd in the same run, on loopback and through a
// delay proxy. Needs root: the sshd fixture makes a throwaway account.
// Knobs (environment): BENCH_SSH_RUNS, BENCH_SSH_WARMUP, BENCH_SSH_THREADS, BENCH_SSH_SECONDS,
// BENCH_SSH_PATHS (loopback,delay), BENCH_SSH_DELAY_MS (one way, default 10).
#include <fcntl.h>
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
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "../sftp/delay_proxy.h"
#include "../stats.h"
#include "openssh_client.h"
#include "config/config.h"
#include "ssh/manager.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "utils/result.h"

extern char** environ;

namespace keldaro::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Command = std::function<Result<void>()>;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs `once` and adds its duration to `ms` (when given).
Result<void> timeOnce(const Command& once, std::vector<double>* ms) {
  auto start = Clock::now();
  auto r = once();
  auto end = Clock::now();
  if (!r) return r;
  if (ms) ms->push_back(millis(end - start));
  return {};
}

struct RoundTrips {
  std::vector<double> ours, anchor;  // milliseconds
};

// Runs the two commands in turn, `warmup` untimed rounds and then `runs` timed ones: alternating
// makes a change in the machine's load fall on both alike.
Result<RoundTrips> timeRoundTrips(int warmup, int runs, const Command& ours, const Command& anchor) {
  RoundTrips t;
  t.ours.reserve(static_cast<size_t>(runs));
  t.anchor.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < warmup + runs; ++i) {
    bool timed = i >= warmup;
    auto what = timed ? fmt::format("run {}: ", i - warmup + 1) : std::string("warm-up: ");
    if (auto r = timeOnce(ours, timed ? &t.ours : nullptr); !r) return fail(std::move(r.error()).wrap("keldaro " + what));
    if (auto r = timeOnce(anchor, timed ? &t.anchor : nullptr); !r) return fail(std::move(r.error()).wrap("openssh " + what));
  }
  return t;
}

struct Throughput {
  uint64_t commands = 0;
  double seconds = 0;
  double perSecond() const { return seconds > 0 ? static_cast<double>(commands) / seconds : 0; }
};

// `threads` workers run `once` back to back until `span` has passed. The clock stops when the last
// worker has finished its last command, so commands still running at the deadline are counted
// with the time they took. A worker stops at its first failure, which fails the whole run.
Result<Throughput> timeParallel(int threads, std::chrono::seconds span, const Command& once) {
  std::mutex mu;
  std::optional<Error> firstError;  // guarded by mu
  std::vector<uint64_t> counts(static_cast<size_t>(threads), 0);  // one slot per worker
  auto start = Clock::now();
  auto deadline = start + span;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, slot = static_cast<size_t>(t)] {
        while (Clock::now() < deadline) {
          auto r = once();
          if (!r) {
            std::lock_guard lock(mu);
            if (!firstError) firstError = std::move(r.error());
            return;
          }
          ++counts[slot];
        }
      });
    }
  }
  Throughput result{.seconds = std::chrono::duration<double>(Clock::now() - start).count()};
  if (firstError) return fail(std::move(*firstError));
  for (uint64_t n : counts) result.commands += n;
  return result;
}

int failWith(const Error& error) {
  std::string text = error.message();
  for (const Error* e = error.cause(); e; e = e->cause()) {
    if (text.find(e->message()) == std::string::npos) text += ": " + e->message();
  }
  fmt::print(stderr, "ssh bench failed: {}\n", text);
  return 1;
}

// One path to the sshd: both sides connect to `port` of 127.0.0.1 (the server's, or the delay
// proxy's in front of it).
int runPath(const std::string& name, const test::SshServer& server, uint16_t port) {
  const int runs = envCount("BENCH_SSH_RUNS", 300);
  const int warmup = envCount("BENCH_SSH_WARMUP", 30);
  const int threads = envCount("BENCH_SSH_THREADS", 64);
  const auto span = std::chrono::seconds(envCount("BENCH_SSH_SECONDS", 3));
  test::TempDir dir;

  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  auto manager = ssh::NewManager(cfg, ssh::ManagerOptions{.knownHostsFile = dir.path() / "known_hosts"});
  auto session = manager->Connect(ssh::ConnectRequest{.Host = server.host(), .Port = port,
                                                      .Username = server.user(),
                                                      .KeyFile = server.privateKeyPath().string()});
  if (!session) return failWith(std::move(session.error()).wrap("keldaro connect: "));
  const std::string id = (*session)->ID;
  Command ours = [&]() -> Result<void> {
    auto out = manager->ExecuteCommand(id, "true");
    if (!out) return fail(std::move(out.error()));
    return {};
  };

  auto ssh = OpenSshClient::open(
      {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "ControlMaster=auto", "-o",
       "ControlPath=" + (dir.path() / "cm").string(), "-o", "ControlPersist=60", "-i", server.privateKeyPath().string(),
       "-p", std::to_string(port), "-o", "StrictHostKeyChecking=no", "-o",
       "UserKnownHostsFile=" + (dir.path() / "ssh_known_hosts").string()},
      server.user() + "@" + server.host(), dir.path() / "ssh-stderr.log");
  if (!ssh) return failWith(ssh.error());
  auto master = MasterConnection::start(**ssh);
  if (!master) return failWith(master.error());
  Command anchor = [&] { return (*ssh)->run({}, {"true"}); };

  fmt::print("[{}] sshd on {}:{} through port {}; keldaro: SSHManager::ExecuteCommand on one connection; "
             "openssh: {} over a master connection\n",
             name, server.host(), server.port(), port, kSsh);
  std::fflush(stdout);

  auto times = timeRoundTrips(warmup, runs, ours, anchor);
  if (!times) return failWith(std::move(times.error()).wrap("round trip: "));
  Latency a = summarise(times->ours);
  Latency b = summarise(times->anchor);
  fmt::print("[{}] round trip keldaro: median {:.3f} ms, p90 {:.3f} ms ({} runs of `true`)\n", name, a.median, a.p90, runs);
  fmt::print("[{}] round trip openssh: median {:.3f} ms, p90 {:.3f} ms ({} runs of `true`)\n", name, b.median, b.p90, runs);
  fmt::print("[{}] round trip ratio (keldaro/openssh latency): median {:.2f}, p90 {:.2f}\n", name,
             a.median / b.median, a.p90 / b.p90);
  std::fflush(stdout);

  auto ourRate = timeParallel(threads, span, ours);
  if (!ourRate) return failWith(std::move(ourRate.error()).wrap("keldaro parallel: "));
  auto anchorRate = timeParallel(threads, span, anchor);
  if (!anchorRate) return failWith(std::move(anchorRate.error()).wrap("openssh parallel: "));
  fmt::print("[{}] parallel keldaro: {:.0f} cmd/s ({} threads on one connection, {} commands in {:.2f} s)\n", name,
             ourRate->perSecond(), threads, ourRate->commands, ourRate->seconds);
  fmt::print("[{}] parallel openssh: {:.0f} cmd/s ({} clients on one master, {} commands in {:.2f} s)\n", name,
             anchorRate->perSecond(), threads, anchorRate->commands, anchorRate->seconds);
  fmt::print("[{}] parallel ratio (keldaro/openssh throughput): {:.2f}\n", name,
             ourRate->perSecond() / anchorRate->perSecond());
  std::fflush(stdout);
  return 0;
}

int run() {
  const int threads = envCount("BENCH_SSH_THREADS", 64);
  const char* pathsText = std::getenv("BENCH_SSH_PATHS");
  const std::string paths = pathsText && *pathsText ? pathsText : "loopback,delay";
  const int delayMs = envCount("BENCH_SSH_DELAY_MS", 10);

  // Warnings only: a routine log line per connection would drown the figures.
  spdlog::set_level(spdlog::level::warn);
  // Every parallel command is one session channel on the one connection; leave room for both sides.
  auto server = test::SshServer::start(
      test::SshServer::Options{.passwordAuth = false, .extraConfig = {fmt::format("MaxSessions {}", std::max(128, 2 * threads))}});
  if (!server) {
    // The fixture has printed why, through gtest.
    fmt::print(stderr, "ssh bench failed: sshd did not start\n");
    return 1;
  }
  if (paths.find("loopback") != std::string::npos) {
    if (int rc = runPath("loopback", *server, static_cast<uint16_t>(server->port())); rc != 0) return rc;
  }
  if (paths.find("delay") != std::string::npos) {
    auto proxy = DelayProxy::start({.targetPort = static_cast<uint16_t>(server->port()),
                                    .oneWayDelay = std::chrono::milliseconds(delayMs)});
    if (!proxy) return failWith(std::move(proxy.error()).wrap("delay proxy: "));
    if (int rc = runPath(fmt::format("delay {} ms round trip", 2 * delayMs), *server, (*proxy)->port()); rc != 0) {
      return rc;
    }
  }
  return 0;
}

}  // namespace
}  // namespace keldaro::bench

int main() { return keldaro::bench::run(); }

// Upload and download of one random file through POST /api/v1/files/upload and GET
// /api/v1/files/download (curl as the client) against OpenSSH's sftp put and get with the same
// cipher and MAC, on loopback and through a delay proxy, all served by one sshd in the same run.
// The server's memory figure is this process's peak resident set above its level before each
// transfer. Needs root: the sshd fixture makes a throwaway account.
// Knobs (environment):
//   BENCH_TRANSFER_MB        file size in MiB (default 1024)
//   BENCH_TRANSFER_PATHS     loopback,delay
//   BENCH_TRANSFER_DELAY_MS  one-way delay of the proxy (default 10)
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "../sftp/delay_proxy_process.h"
#include "app/malloc_tuning.h"
#include "config/config.h"
#include "config/config_service.h"
#include "server/server.h"
#include "ssh/manager.h"
#include "support/api_server.h"
#include "support/process_counts.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace keldaro::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kSftp = "/usr/bin/sftp";
// The sshd is configured with this cipher and MAC alone, so our connection has to settle on them
// just as sftp, which names them on its command line, does.
constexpr const char* kCipher = "aes128-ctr";
constexpr const char* kMac = "hmac-sha2-256-etm@openssh.com";
// Set as the API server's token and sent by curl as the Bearer token; the two must match.
constexpr const char* kToken = "bench-transfer-token";

int failWith(const Error& e) {
  fmt::print(stderr, "transfer bench failed: {}\n", e.message());
  return 1;
}

std::vector<std::string> envList(const char* name, std::vector<std::string> fallback) {
  const char* text = std::getenv(name);
  // Unset and empty both give the fallback. Empty items are skipped, so "loopback,,delay" gives
  // two entries, while "," alone gives an empty list and not the fallback.
  if (!text || !*text) return fallback;
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Runs `args` to its end with standard output into `out`; its wall time in seconds.
Result<double> runTimed(std::vector<std::string> args, const fs::path& out) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child and truncated on each run. Standard error is not redirected, so a client's
  // complaint appears on the bench's own.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  auto start = Clock::now();
  // Does no PATH search, so args[0] must be the full path of the program. The clock was started
  // just before, so the time includes process start and exit.
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(fmt::format("{} ended with wait status {}", args[0], status));
  }
  return seconds;
}

struct Figure {
  double seconds = 0;
  double memoryMib = 0;  // ours only
};

// Runs `args` while watching this process's peak resident set above its level at the start.
Result<Figure> measured(std::vector<std::string> args, const fs::path& out) {
  // The order matters: take the present level, reset the kernel's peak, then run. Without the
  // reset the peak of an earlier, larger transfer would be charged to this one.
  auto before = test::readResident();
  if (!before) return fail(before.error());
  if (auto r = test::resetHighWater(); !r) return fail(r.error());
  auto seconds = runTimed(std::move(args), out);
  if (!seconds) return fail(seconds.error());
  auto after = test::readResident();
  if (!after) return fail(after.error());
  // Peak minus starting level, in KiB, turned into MiB: a start at 102400 and a peak of 133120
  // give 30. It covers this process, where the API server runs, and not the curl child.
  return Figure{*seconds, static_cast<double>(after->hwmKib - before->rssKib) / 1024.0};
}

int run() {
  const char* mbText = std::getenv("BENCH_TRANSFER_MB");
  // Zero, a negative number or text that is no number falls back to 1024.
  const size_t mib = mbText && std::atoi(mbText) > 0 ? static_cast<size_t>(std::atoi(mbText)) : 1024;
  // MiB to bytes: 1024 << 20 is 1073741824. Both the fileSize field and the size checks after the
  // transfers use it.
  const size_t size = mib << 20;
  const char* delayText = std::getenv("BENCH_TRANSFER_DELAY_MS");
  const double delayMs = delayText && std::atof(delayText) > 0 ? std::atof(delayText) : 10.0;
  const auto paths = envList("BENCH_TRANSFER_PATHS", {"loopback", "delay"});

  app::keepLargeAllocationsOutOfTheHeap();  // as main() does: the server runs in this process
  spdlog::set_level(spdlog::level::warn);
  auto sshd = test::SshServer::start(test::SshServer::Options{
      .passwordAuth = false, .extraConfig = {fmt::format("Ciphers {}", kCipher), fmt::format("MACs {}", kMac)}});
  if (!sshd) {
    fmt::print(stderr, "transfer bench failed: sshd did not start\n");
    return 1;
  }
  passwd* account = ::getpwnam(sshd->user().c_str());
  if (!account) return failWith(Error("no account " + sshd->user()));

  test::TempDir dir;  // the API server's data and known hosts
  test::ScopedChdir inDir(dir.path());
  // /dev/shm is held in memory, which keeps disk speed out of the local side of the transfers. The
  // pid keeps runs at the same time apart.
  const fs::path scratch = fs::path("/dev/shm") / fmt::format("keldaro-bench-transfer-{}", ::getpid());
  fs::create_directories(scratch);
  // Removes the scratch folder on every return from here on, the early failures included.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{scratch};
  const fs::path local = scratch / "source.bin";
  {
    std::ofstream out(local, std::ios::binary);
    std::ifstream random("/dev/urandom", std::ios::binary);
    // One MiB, written `mib` times, makes the file exactly `size` bytes. The enclosing block
    // closes the stream, and so flushes it, before curl or sftp reads the file.
    std::string piece(1 << 20, '\0');
    for (size_t i = 0; i < mib; ++i) {
      random.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    if (!out) return failWith(Error("cannot write " + local.string()));
  }
  // The account lives on this machine, so uploads can be checked and removed through the local
  // file system.
  const fs::path remoteDir = sshd->homeDir();
  const fs::path localBack = scratch / "back.bin";

  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  cfg->auth.apiToken = kToken;
  cfg->ssh.keepAlive = false;
  auto api = test::ApiServer::start(cfg);
  if (!api) return failWith(api.error());
  const uint16_t apiPort = (*api)->server().port();

  fmt::print("transfer bench: {} MiB random file, cipher {}, MAC {}; ours: curl through the routes of an in-process "
             "API server; anchor: sftp put/get\n",
             mib, kCipher, kMac);
  fmt::print("{:<9} {:<9} {:>12} {:>12} {:>7} {:>14}\n", "path", "direction", "ours MiB/s", "sftp MiB/s", "ratio",
             "ours peak MiB");
  // Declared outside the loop because the proxy has to outlive the session and the sftp runs that
  // connect through its port.
  std::unique_ptr<DelayProxyProcess> proxy;
  for (const auto& path : paths) {
    uint16_t port = sshd->port();
    if (path == "delay") {
      // Found relative to this executable: two levels up, then into sftp. From x/transfer/bench
      // that is x/sftp/sftp_delay_proxy.
      const fs::path program =
          fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "sftp" / "sftp_delay_proxy";
      auto started = DelayProxyProcess::start(program, sshd->port(), delayMs);
      if (!started) return failWith(started.error());
      proxy = std::move(*started);
      port = proxy->port();
    } else if (path != "loopback") {
      // Paths are checked as they come up, so "loopback,foo" prints the loopback rows before it
      // fails.
      return failWith(Error("unknown path " + path));
    }
    // Connected before any clock starts, so curl's time holds no SSH handshake, while each sftp
    // run makes its connection within its measured time.
    auto session = (*api)->server().sshManager()->Connect(sshd->host(), port, sshd->user(), "",
                                                          sshd->privateKeyPath().string(), "", "", "");
    if (!session) return failWith(std::move(session.error()).wrap("connect: "));
    const std::string id = (*session)->ID;
    const std::string ours = fmt::format("ours-{}.bin", path);
    const std::string theirs = fmt::format("sftp-{}.bin", path);

    // Receives the standard output of each client in turn; nothing reads it back.
    const fs::path status = scratch / "status";
    // --fail makes curl exit non-zero on an HTTP error status, which runTimed turns into a
    // failure; otherwise an error reply would pass as a fast upload. curl sends the form parts in
    // the order given, so the session, path and size go ahead of the file's contents.
    auto upload = measured({kCurl, "-s", "-S", "--fail", "-o", "/dev/null", "-H",
                            std::string("Authorization: Bearer ") + kToken, "-F", "sessionId=" + id, "-F",
                            "path=" + remoteDir.string(), "-F", fmt::format("fileSize={}", size), "-F",
                            fmt::format("file=@{};filename={}", local.string(), ours),
                            fmt::format("http://127.0.0.1:{}/api/v1/files/upload", apiPort)},
                           status);
    if (!upload) return failWith(std::move(upload.error()).wrap("our upload: "));
    if (fs::file_size(remoteDir / ours) != size) return failWith(Error("our upload left the wrong size"));
    // Fetches the file our own upload has just left, so the upload must come first and the file
    // must stay until this is done.
    auto download = measured({kCurl, "-s", "-S", "--fail", "-o", localBack.string(), "-H",
                              std::string("Authorization: Bearer ") + kToken,
                              fmt::format("http://127.0.0.1:{}/api/v1/files/download?sessionId={}&path={}", apiPort, id,
                                          (remoteDir / ours).string())},
                             status);
    if (!download) return failWith(std::move(download.error()).wrap("our download: "));
    if (fs::file_size(localBack) != size) return failWith(Error("our download brought the wrong size"));
    // The sftp get below writes to the same name and should start without the old file.
    fs::remove(localBack);

    auto sftp = [&](const std::string& batch) -> Result<double> {
      const fs::path batchFile = scratch / "batch";
      // The temporary stream closes at the end of this statement, so the batch is on file before
      // sftp opens it. With -b, sftp stops and exits non-zero when a put or get fails.
      std::ofstream(batchFile, std::ios::trunc) << batch;
      return runTimed({kSftp, "-F", "/dev/null", "-c", kCipher, "-o", std::string("MACs=") + kMac, "-i",
                       sshd->privateKeyPath().string(), "-P", std::to_string(port), "-o", "StrictHostKeyChecking=no",
                       "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-b", batchFile.string(),
                       sshd->user() + "@" + sshd->host()},
                      status);
    };
    auto put = sftp(fmt::format("put {} {}\n", local.string(), (remoteDir / theirs).string()));
    if (!put) return failWith(std::move(put.error()).wrap("sftp put: "));
    auto get = sftp(fmt::format("get {} {}\n", (remoteDir / theirs).string(), localBack.string()));
    if (!get) return failWith(std::move(get.error()).wrap("sftp get: "));
    fs::remove(localBack);
    fs::remove(remoteDir / ours);
    fs::remove(remoteDir / theirs);

    auto row = [&](const char* direction, const Figure& f, double anchor) {
      // 1024 MiB in 2 s is 512.0 MiB/s. A ratio above 1 means ours was faster.
      const double oursRate = static_cast<double>(mib) / f.seconds;
      const double theirRate = static_cast<double>(mib) / anchor;
      fmt::print("{:<9} {:<9} {:>12.1f} {:>12.1f} {:>7.2f} {:>14.1f}\n", path, direction, oursRate, theirRate,
                 oursRate / theirRate, f.memoryMib);
    };
    row("upload", *upload, *put);
    row("download", *download, *get);
    std::fflush(stdout);
    // Done before the next round may replace the proxy, so the session is closed while the port it
    // runs through still works.
    if (auto r = (*api)->server().sshManager()->Disconnect(id); !r) return failWith(r.error());
  }
  return 0;
}

}  // namespace
}  // namespace keldaro::bench

int main() { return keldaro::bench::run(); }

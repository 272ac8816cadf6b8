// SFTP upload and download throughput of our client against OpenSSH's `sftp`, one random file,
// and the listing of a large folder through our list route against `sftp`'s `ls -l`, on loopback
// and through a delay proxy, all served by one sshd in the same run. Needs root: the
// sshd fixture makes a throwaway account.
// Knobs (environment):
//   BENCH_SFTP_MB          file size in MiB (default 1024)
//   BENCH_SFTP_PATHS       loopback,delay
//   BENCH_SFTP_CLIENTS     whole,pieces,openssh
//   BENCH_SFTP_DIRECTIONS  upload,download
//   BENCH_SFTP_DELAY_MS    one-way delay of the proxy (default 10)
//   BENCH_SFTP_ROUNDS      rounds of every case; the best time of each is kept (default 1)
//   BENCH_SFTP_DIR         where the scratch folder goes (default /dev/shm)
//   BENCH_SFTP_CASES       transfer,list,hosts (hosts: the tracked upload and the host-to-host
//                          copy between two sshd hosts, against sftp put and scp -3)
//   BENCH_SFTP_LIST_RUNS   timed listings of each client on each path, at least 5 (default 7)
//   BENCH_SFTP_OFFERS      fixed,defaults: transfers with the one cipher and MAC forced on sshd and
//                          both clients, and with every side's own defaults
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "delay_proxy_process.h"
#include "../stats.h"
#include "config/config.h"
#include "config/config_service.h"
#include "files/upload.h"
#include "server/server.h"
#include "ssh/connection.h"
#include "ssh/manager.h"
#include "support/api_server.h"
#include "support/http_client.h"
#include "support/process_counts.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "utils/result.h"

extern char** environ;

namespace keldaro::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ssh::Negotiated;

constexpr const char* kSftp = "/usr/bin/sftp";
constexpr const char* kScp = "/usr/bin/scp";
constexpr const char* kCipher = "aes128-ctr";
constexpr const char* kMac = "hmac-sha2-256-etm@openssh.com";
constexpr size_t kWholeChunk = size_t{4} << 20;  // one call of the whole-file case
constexpr size_t kPiece = 32 * 1024;             // one call of the piece-by-piece case
constexpr size_t kIoBlock = size_t{4} << 20;     // local reads while hashing and generating
constexpr int kListEntries = 10000;              // files in the listed folder

std::string errnoText(int err) { return std::strerror(err); }

double envNumber(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  return end != text && v >= 0 ? v : fallback;
}

// A comma-separated knob: every word must be one of `known`; unset means all of them.
Result<std::vector<std::string>> envList(const char* name, const std::vector<std::string>& known) {
  const char* text = std::getenv(name);
  if (!text || !*text) return known;
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string word; std::getline(in, word, ',');) {
    if (word.empty()) continue;
    if (std::ranges::find(known, word) == known.end()) {
      return fail(fmt::format("{}: unknown word {:?}, expected some of {}", name, word, fmt::join(known, ",")));
    }
    if (std::ranges::find(out, word) == out.end()) out.push_back(word);
  }
  if (out.empty()) return fail(fmt::format("{} names nothing to run", name));
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

Result<void> writeAll(int fd, const char* p, size_t n, const fs::path& path) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(fmt::format("write {}: {}", path.string(), errnoText(errno)));
    p += put;
    n -= static_cast<size_t>(put);
  }
  return {};
}

// Fills `buf` from `fd` unless the file ends first; returns the bytes read.
Result<size_t> readFull(int fd, std::span<char> buf, const fs::path& path) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("read {}: {}", path.string(), errnoText(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// A file's size and SHA-256: what a transfer's result is checked against.
struct Digest {
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const Digest&) const = default;
  std::string text() const { return fmt::format("{} bytes, sha256 {}", size, sha256); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const char* p, size_t n) {
    EVP_DigestUpdate(ctx_, p, n);
    size_ += n;
  }
  Digest finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return {.size = size_, .sha256 = hex};
  }

 private:
  EVP_MD_CTX* ctx_;
  uint64_t size_ = 0;
};

// The bench's own buffers, made and touched once before any transfer: buffers made and freed
// between transfers would stay resident in the heap and blur the memory figures.
struct Buffers {
  std::vector<char> io = std::vector<char>(kIoBlock, 1);       // hashing and making the file
  std::vector<char> whole = std::vector<char>(kWholeChunk, 1);  // one call of the whole-file case
  std::vector<char> piece = std::vector<char>(kPiece, 1);       // one call of the piece-by-piece case
};

Result<Digest> digestFile(const fs::path& path, std::span<char> buf) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(fmt::format("open {}: {}", path.string(), errnoText(errno)));
  Sha256 hash;
  for (;;) {
    auto n = readFull(fd.get(), buf, path);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    hash.update(buf.data(), *n);
  }
  return hash.finish();
}

// Writes `size` random bytes to `path` (mode 0644, so the fixture's account can read it).
Result<Digest> makeRandomFile(const fs::path& path, uint64_t size, std::span<char> buf) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return fail(fmt::format("create {}: {}", path.string(), errnoText(errno)));
  Sha256 hash;
  for (uint64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
      return fail("RAND_bytes failed");
    }
    if (auto r = writeAll(fd.get(), buf.data(), n, path); !r) return fail(std::move(r.error()));
    hash.update(buf.data(), n);
    left -= n;
  }
  return hash.finish();
}

// Fails unless `path` holds exactly the bytes described by `want`.
Result<void> verify(const fs::path& path, const Digest& want, std::span<char> buf) {
  auto got = digestFile(path, buf);
  if (!got) return fail(std::move(got.error()));
  if (*got != want) {
    return fail(fmt::format("{} holds {}, expected {}", path.string(), got->text(), want.text()));
  }
  return {};
}

// The high-water mark of `pid`'s resident set (KiB) from /proc/<pid>/status; 0 once it is gone.
long highWaterOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The children of `pid` (its main thread's, which is where sftp forks ssh).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
  std::vector<pid_t> out;
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

// What one timed case measured.
struct Sample {
  double seconds = 0;
  long memoryKib = 0;  // ours: peak resident set over the baseline; openssh: sftp's and ssh's peaks added
  long sshKib = 0;     // openssh: the ssh child's part of memoryKib
};

// One of our transfers, buf.size() bytes per call, between a local file and a remote one, timed
// from open to close. The memory figure is the transfer's peak resident set over `baselineKib`,
// the process's resident set before the first transfer with every buffer of the bench touched.
Result<Sample> oursUpload(ssh::SftpClient& sftp, const fs::path& local, const std::string& remote,
                          std::span<char> buf, long baselineKib) {
  Fd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return fail(fmt::format("open {}: {}", local.string(), errnoText(errno)));
  if (auto r = test::resetHighWater(); !r) return fail(std::move(r.error()));
  auto start = Clock::now();
  auto file = sftp.open(remote, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!file) return fail(std::move(file.error()));
  uint64_t sent = 0;
  for (;;) {
    auto n = readFull(in.get(), buf, local);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto w = (*file)->write(std::string_view(buf.data(), *n)); !w) return fail(std::move(w.error()));
    sent += *n;
  }
  // Writes return while they are still on their way: the time runs until the server has
  // answered every one of them.
  if (auto f = (*file)->flush(); !f) return fail(std::move(f.error()));
  if (uint64_t acked = (*file)->acknowledged(); acked != sent) {
    return fail(fmt::format("{} bytes written but {} acknowledged after flush", sent, acked));
  }
  if (auto c = (*file)->close(); !c) return fail(std::move(c.error()));
  auto end = Clock::now();
  auto after = test::readResident();
  if (!after) return fail(std::move(after.error()));
  return Sample{.seconds = seconds(end - start), .memoryKib = after->hwmKib - baselineKib};
}

Result<Sample> oursDownload(ssh::SftpClient& sftp, const std::string& remote, const fs::path& local,
                            std::span<char> buf, long baselineKib) {
  Fd out(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.ok()) return fail(fmt::format("create {}: {}", local.string(), errnoText(errno)));
  if (auto r = test::resetHighWater(); !r) return fail(std::move(r.error()));
  auto start = Clock::now();
  auto file = sftp.open(remote, O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  for (;;) {
    auto n = (*file)->read(buf);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto w = writeAll(out.get(), buf.data(), *n, local); !w) return fail(std::move(w.error()));
  }
  if (auto c = (*file)->close(); !c) return fail(std::move(c.error()));
  auto end = Clock::now();
  auto after = test::readResident();
  if (!after) return fail(std::move(after.error()));
  return Sample{.seconds = seconds(end - start), .memoryKib = after->hwmKib - baselineKib};
}

// Runs the program `args` (args[0] its path) with its output to `output` and its errors to
// `errLog`: its wall time and the peak resident sets of it and its children, added up. `what`
// names it in a failure.
Result<Sample> runTimed(std::vector<std::string> args, const fs::path& output, const fs::path& errLog,
                        const std::string& what) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Fd err(::open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!null.ok() || !out.ok() || !err.ok()) {
    return fail(fmt::format("cannot open /dev/null, {} or {}", output.string(), errLog.string()));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", args[0], errnoText(rc)));
  // Not wait4's ru_maxrss: exec starts it from the spawning process's own high-water mark, so it
  // would report ours. VmHWM is the new program's own and only grows, so polling it until the
  // exit misses nothing of substance.
  int status = 0;
  std::map<pid_t, long> peaks;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return fail(fmt::format("waitpid: {}", errnoText(errno)));
    if (done == pid) break;
    std::vector<pid_t> family{pid};
    for (size_t i = 0; i < family.size(); ++i) {
      for (pid_t child : childrenOf(family[i])) family.push_back(child);
    }
    for (pid_t member : family) peaks[member] = std::max(peaks[member], highWaterOf(member));
    ::usleep(10'000);
  }
  auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::ifstream in(errLog);
    std::string text(std::istreambuf_iterator<char>(in), {});
    return fail(fmt::format("{} ended with wait status {}; its stderr: {}", what, status, text));
  }
  Sample sample{.seconds = seconds(end - start)};
  for (const auto& [member, kib] : peaks) {
    sample.memoryKib += kib;
    if (member != pid) sample.sshKib += kib;
  }
  return sample;
}

// OpenSSH's sftp client running one batch file to a given port, with the cipher and MAC fixed
// unless `ownDefaults`.
class OpenSshSftp {
 public:
  OpenSshSftp(const test::SshServer& server, uint16_t port, fs::path scratch, bool ownDefaults = false)
      : server_(server), port_(port), scratch_(std::move(scratch)), ownDefaults_(ownDefaults) {}

  // The cipher and MAC it settles on ("chacha20-poly1305@openssh.com MAC: <implicit>"), from the
  // debug output of an empty batch.
  Result<std::string> negotiated() const {
    auto s = run("", "/dev/null", true);
    if (!s) return fail(std::move(s.error()));
    std::ifstream in(scratch_ / "sftp-stderr.log");
    const std::string mark = "kex: client->server cipher: ";
    for (std::string line; std::getline(in, line);) {
      if (auto at = line.find(mark); at != std::string::npos) {
        std::string found = line.substr(at + mark.size());
        if (auto end = found.find(" compression:"); end != std::string::npos) found.resize(end);
        return found;
      }
    }
    return fail("sftp -v printed no kex line");
  }

  // Runs `batch` (sftp commands, one a line) in a new client; its wall time and the peak resident
  // sets of sftp and of its ssh child, added up. Its output goes to `output`.
  Result<Sample> run(const std::string& batch, const fs::path& output = "/dev/null", bool verbose = false) const {
    fs::path batchFile = scratch_ / "batch";
    fs::path errLog = scratch_ / "sftp-stderr.log";
    {
      std::ofstream out(batchFile, std::ios::trunc);
      out << batch;
      if (!out) return fail("cannot write " + batchFile.string());
    }
    std::vector<std::string> args{kSftp, "-F", "/dev/null"};
    if (!ownDefaults_) args.insert(args.end(), {"-c", kCipher, "-o", std::string("MACs=") + kMac});
    if (verbose) args.push_back("-v");
    args.insert(args.end(), {"-i", server_.privateKeyPath().string(),
                             "-P", std::to_string(port_),
                             "-o", "StrictHostKeyChecking=no",
                             "-o", "UserKnownHostsFile=" + (scratch_ / "known_hosts").string(),
                             "-b", batchFile.string(),
                             server_.user() + "@" + server_.host()});
    return runTimed(args, output, errLog, fmt::format("sftp batch {:?}", batch));
  }

 private:
  const test::SshServer& server_;
  const uint16_t port_;
  const fs::path scratch_;
  const bool ownDefaults_;
};

// A folder for the run's files, removed with them at the end. On tmpfs by default, so the disk's
// write-back falls on neither client.
class Scratch {
 public:
  static Result<std::unique_ptr<Scratch>> make(const fs::path& parent) {
    std::string pattern = (parent / "keldaro-bench-sftp-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail(fmt::format("mkdtemp {}: {}", pattern, errnoText(errno)));
    std::unique_ptr<Scratch> s(new Scratch(pattern));
    // The fixture's account must reach the remote side's folder inside it.
    if (::chmod(pattern.c_str(), 0755) != 0) return fail(fmt::format("chmod {}: {}", pattern, errnoText(errno)));
    return s;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  explicit Scratch(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

int failWith(const Error& error) {
  std::string text = error.message();
  for (const Error* e = error.cause(); e; e = e->cause()) {
    if (text.find(e->message()) == std::string::npos) text += ": " + e->message();
  }
  fmt::print(stderr, "sftp bench failed: {}\n", text);
  return 1;
}

// One path to the server: a port (sshd's own or the proxy's) with our session and OpenSSH's
// client on it.
struct Route {
  std::string name;
  uint16_t port = 0;
  std::shared_ptr<ssh::SftpClient> sftp;
  std::unique_ptr<OpenSshSftp> openssh;
  double oursSetup = 0;     // seconds our connect and SFTP start took, made once outside the timing
  double opensshSetup = 0;  // seconds an empty batch takes: connecting, logging in, starting SFTP
  double opensshSetupMin = 0, opensshSetupMax = 0;
};

struct CaseKey {
  std::string path, direction, client;
  auto operator<=>(const CaseKey&) const = default;
};

std::string clientLabel(const std::string& client) {
  if (client == "whole") return "keldaro, 4 MiB calls";
  if (client == "pieces") return "keldaro, 32 KiB calls";
  return "openssh sftp";
}

// Uploads and downloads of one random file on each path, by each client, and their figures.
// `ownDefaults`: the server offers its defaults and OpenSSH's client is left to its own, as ours
// is always.
int runTransfers(const test::SshServer& server, const DelayProxyProcess* proxy, bool ownDefaults,
                 const std::vector<std::string>& paths, const std::vector<std::string>& clients,
                 const std::vector<std::string>& directions, uint64_t size, int rounds, const fs::path& scratchParent) {
  auto scratch = Scratch::make(scratchParent);
  if (!scratch) return failWith(scratch.error());
  const fs::path remoteDir = (*scratch)->path() / "remote";
  const fs::path localDir = (*scratch)->path() / "local";
  fs::create_directory(remoteDir);
  fs::create_directory(localDir);
  passwd* account = ::getpwnam(server.user().c_str());
  if (!account || ::chown(remoteDir.c_str(), account->pw_uid, account->pw_gid) != 0) {
    return failWith(Error(fmt::format("cannot give {} to {}", remoteDir.string(), server.user())));
  }
  const fs::path source = remoteDir / "source.bin";
  auto genStart = Clock::now();
  Buffers buffers;
  auto digest = makeRandomFile(source, size, buffers.io);
  if (!digest) return failWith(digest.error());
  fmt::print("\nsftp bench: {:.0f} MiB of random data in {} (made in {:.1f} s), sshd on {}:{} offering {}\n", mib(size),
             source.string(), seconds(Clock::now() - genStart), server.host(), server.port(),
             ownDefaults ? std::string("its defaults to clients left to theirs")
                         : fmt::format("only {} and {} (also forced on sftp)", kCipher, kMac));

  // Making the file left a high-water mark well above the resident set: a reset that does not
  // bring the two together would make every memory figure meaningless.
  if (auto reset = test::resetHighWater(); !reset) {
    return failWith(reset.error());
  } else if (auto now = test::readResident(); !now || now->hwmKib - now->rssKib > 1024) {
    return failWith(Error("writing 5 to /proc/self/clear_refs does not reset VmHWM on this kernel"));
  }


  test::TempDir dir;
  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  auto manager = ssh::NewManager(cfg, ssh::ManagerOptions{.knownHostsFile = dir.path() / "known_hosts"});
  std::vector<Route> routes;
  for (const auto& name : paths) {
    Route p{.name = name, .port = name == "delay" ? proxy->port() : server.port()};
    auto connectStart = Clock::now();
    auto session = manager->Connect(ssh::ConnectRequest{.Host = server.host(), .Port = p.port,
                                                        .Username = server.user(),
                                                        .KeyFile = server.privateKeyPath().string()});
    if (!session) return failWith(std::move(session.error()).wrap(fmt::format("keldaro connect ({}): ", name)));
    auto sftp = (*session)->GetSftpClient();
    if (!sftp) return failWith(std::move(sftp.error()).wrap(fmt::format("keldaro sftp ({}): ", name)));
    p.sftp = *sftp;
    p.oursSetup = seconds(Clock::now() - connectStart);
    p.openssh = std::make_unique<OpenSshSftp>(server, p.port, dir.path(), ownDefaults);
    const Negotiated& ours = (*session)->Client()->negotiated();
    fmt::print("  {}: keldaro negotiated {} MAC: {}", name, ours.cipherOut, ours.macOut);
    if (std::ranges::find(clients, "openssh") != clients.end()) {
      auto theirs = p.openssh->negotiated();
      if (!theirs) return failWith(std::move(theirs.error()).wrap(fmt::format("openssh -v ({}): ", name)));
      fmt::print("; openssh sftp negotiated {}", *theirs);
    }
    fmt::print("\n");
    std::fflush(stdout);
    if (std::ranges::find(clients, "openssh") != clients.end()) {
      // Its connection set-up is inside every timed run of it; ours is made once, outside.
      std::vector<double> setups;
      for (int i = 0; i < 3; ++i) {
        auto s = p.openssh->run("");
        if (!s) return failWith(std::move(s.error()).wrap(fmt::format("openssh empty batch ({}): ", name)));
        setups.push_back(s->seconds);
      }
      std::ranges::sort(setups);
      p.opensshSetup = setups[1];
      p.opensshSetupMin = setups.front();
      p.opensshSetupMax = setups.back();
    }
    routes.push_back(std::move(p));
  }

  // Everything the transfers need is in place and touched: what they add comes on top of this.
  auto before = test::readResident();
  if (!before) return failWith(before.error());
  const long baselineKib = before->rssKib;
  const fs::path upload = remoteDir / "upload.bin";
  const fs::path download = localDir / "download.bin";
  std::map<CaseKey, Sample> best;  // shortest time, largest memory figure of each case
  for (int round = 1; round <= rounds; ++round) {
    for (auto& p : routes) {
      for (const auto& direction : directions) {
        for (const auto& client : clients) {
          bool up = direction == "upload";
          Result<Sample> s;
          if (client == "openssh") {
            s = p.openssh->run(up ? fmt::format("put {} {}\n", source.string(), upload.string())
                                  : fmt::format("get {} {}\n", source.string(), download.string()));
          } else {
            std::span<char> buf = client == "whole" ? buffers.whole : buffers.piece;
            s = up ? oursUpload(*p.sftp, source, upload.string(), buf, baselineKib)
                   : oursDownload(*p.sftp, source.string(), download, buf, baselineKib);
          }
          auto what = fmt::format("{} {} {} (round {}): ", p.name, direction, clientLabel(client), round);
          if (!s) return failWith(std::move(s.error()).wrap(what));
          // A fast client that moves the wrong bytes must not get a figure.
          const fs::path& result = up ? upload : download;
          if (auto v = verify(result, *digest, buffers.io); !v) return failWith(std::move(v.error()).wrap(what));
          fs::remove(result);
          double mbps = static_cast<double>(size) / 1e6 / s->seconds;
          fmt::print("  {:<8} {:<8} {:<22} {:8.1f} MB/s  {:7.2f} s  {}\n", p.name, direction, clientLabel(client),
                     mbps, s->seconds,
                     client == "openssh" ? fmt::format("peak RSS {:.1f} MiB (ssh {:.1f})", s->memoryKib / 1024.0,
                                                       s->sshKib / 1024.0)
                                         : fmt::format("peak RSS +{:.1f} MiB", s->memoryKib / 1024.0));
          std::fflush(stdout);
          CaseKey key{p.name, direction, client};
          auto [it, fresh] = best.try_emplace(key, *s);
          if (!fresh) {
            it->second.seconds = std::min(it->second.seconds, s->seconds);
            if (s->memoryKib > it->second.memoryKib) {
              it->second.memoryKib = s->memoryKib;
              it->second.sshKib = s->sshKib;
            }
          }
        }
      }
    }
  }

  auto rate = [&](double secs) { return static_cast<double>(size) / 1e6 / secs; };
  fmt::print("\nresults ({:.0f} MiB, MB = 10^6 bytes, best of {} round(s); openssh's rate with its connection "
             "set-up taken out):\n",
             mib(size), rounds);
  long ourPeak = 0, theirPeak = 0;
  for (const auto& p : routes) {
    fmt::print("  {}: keldaro connect and SFTP start {:.0f} ms (once, untimed)", p.name, p.oursSetup * 1000);
    if (p.opensshSetup > 0) {
      fmt::print("; openssh empty batch {:.0f} ms (median of 3, {:.0f} to {:.0f})", p.opensshSetup * 1000,
                 p.opensshSetupMin * 1000, p.opensshSetupMax * 1000);
    }
    fmt::print("\n");
    for (const auto& direction : directions) {
      std::optional<double> anchor;
      if (auto it = best.find({p.name, direction, "openssh"}); it != best.end()) {
        anchor = rate(std::max(it->second.seconds - p.opensshSetup, 1e-6));
        theirPeak = std::max(theirPeak, it->second.memoryKib);
        fmt::print("  {:<8} {:<8} {:<22} {:8.1f} MB/s  peak RSS {:5.1f} MiB (sftp + ssh; wall rate {:.1f} MB/s)\n",
                   p.name, direction, "openssh sftp", *anchor, it->second.memoryKib / 1024.0, rate(it->second.seconds));
      }
      for (const std::string client : {"whole", "pieces"}) {
        auto it = best.find({p.name, direction, client});
        if (it == best.end()) continue;
        ourPeak = std::max(ourPeak, it->second.memoryKib);
        double ours = rate(it->second.seconds);
        std::string ratio = anchor ? fmt::format("; ratio {:.2f} (target >= 0.9)", ours / *anchor) : "";
        fmt::print("  {:<8} {:<8} {:<22} {:8.1f} MB/s  peak RSS +{:4.1f} MiB{}\n", p.name, direction,
                   clientLabel(client), ours, it->second.memoryKib / 1024.0, ratio);
      }
    }
  }
  fmt::print("  memory: keldaro's peak resident set {:.1f} MiB above the {:.1f} MiB it had before the first "
             "transfer (target < 64 MiB); openssh's sftp and ssh together at most {:.1f} MiB\n",
             ourPeak / 1024.0, baselineKib / 1024.0, theirPeak / 1024.0);
  return 0;
}

// The paths of the host cases: one port for each of the two hosts.
struct HostPair {
  std::string name;
  uint16_t portA = 0, portB = 0;
  std::string sessionA, sessionB;  // ours, opened once outside the timing
};

// An ssh config naming both hosts on every path ("<path>-a", "<path>-b"), so that `scp -3` logs
// in to each with its own account and key, with the fixed cipher and MAC.
Result<fs::path> writeScpConfig(const fs::path& dir, const test::SshServer& a, const test::SshServer& b,
                                const std::vector<HostPair>& pairs) {
  fs::path path = dir / "scp_config";
  std::ofstream out(path, std::ios::trunc);
  for (const auto& p : pairs) {
    for (auto [suffix, server, port] : {std::tuple{"a", &a, p.portA}, std::tuple{"b", &b, p.portB}}) {
      out << fmt::format("Host {}-{}\n  HostName {}\n  Port {}\n  User {}\n  IdentityFile {}\n", p.name, suffix,
                         server->host(), port, server->user(), server->privateKeyPath().string());
    }
  }
  out << fmt::format("Host *\n  Ciphers {}\n  MACs {}\n  StrictHostKeyChecking no\n  UserKnownHostsFile {}\n"
                     "  BatchMode yes\n  IdentitiesOnly yes\n",
                     kCipher, kMac, (dir / "scp_known_hosts").string());
  if (!out) return fail("cannot write " + path.string());
  return path;
}

// `scp -3` from host a to host b on one path, through this machine as our copy goes.
Result<Sample> scpThrough(const fs::path& config, const fs::path& scratch, const std::string& path,
                          const fs::path& from, const fs::path& to) {
  std::vector<std::string> args{kScp, "-3", "-q", "-F", config.string(), fmt::format("{}-a:{}", path, from.string()),
                                fmt::format("{}-b:{}", path, to.string())};
  return runTimed(std::move(args), "/dev/null", scratch / "scp-stderr.log", "scp -3");
}

// The tracked upload (1 MiB pieces through its writer thread) against `sftp` put, and the
// host-to-host copy against `scp -3`, between two sshd hosts on each path.
int runHosts(const test::SshServer& a, const test::SshServer& b, const DelayProxyProcess* proxyA,
             const DelayProxyProcess* proxyB, const std::vector<std::string>& paths, uint64_t size, int rounds,
             const fs::path& scratchParent) {
  auto scratch = Scratch::make(scratchParent);
  if (!scratch) return failWith(scratch.error());
  const fs::path dirA = (*scratch)->path() / "a";
  const fs::path dirB = (*scratch)->path() / "b";
  for (auto [dir, server] : {std::pair{&dirA, &a}, std::pair{&dirB, &b}}) {
    fs::create_directory(*dir);
    passwd* account = ::getpwnam(server->user().c_str());
    if (!account || ::chown(dir->c_str(), account->pw_uid, account->pw_gid) != 0) {
      return failWith(Error(fmt::format("cannot give {} to {}", dir->string(), server->user())));
    }
  }
  const fs::path source = dirA / "source.bin";
  Buffers buffers;
  auto digest = makeRandomFile(source, size, buffers.io);
  if (!digest) return failWith(digest.error());
  fmt::print("\nhost cases: {:.0f} MiB of random data in {}, host a {}:{}, host b {}:{}, both offering only {} "
             "and {}\n",
             mib(size), source.string(), a.host(), a.port(), b.host(), b.port(), kCipher, kMac);
  if (auto reset = test::resetHighWater(); !reset) return failWith(reset.error());

  test::TempDir dir;
  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  auto manager = ssh::NewManager(cfg, ssh::ManagerOptions{.knownHostsFile = dir.path() / "known_hosts"});
  std::vector<HostPair> pairs;
  for (const auto& name : paths) {
    HostPair p{.name = name};
    p.portA = name == "delay" ? proxyA->port() : a.port();
    p.portB = name == "delay" ? proxyB->port() : b.port();
    for (auto [server, port, session] : {std::tuple{&a, p.portA, &p.sessionA}, std::tuple{&b, p.portB, &p.sessionB}}) {
      auto client = manager->Connect(ssh::ConnectRequest{.Host = server->host(), .Port = port,
                                                         .Username = server->user(),
                                                         .KeyFile = server->privateKeyPath().string()});
      if (!client) return failWith(std::move(client.error()).wrap(fmt::format("keldaro connect ({}): ", name)));
      if (auto sftp = (*client)->GetSftpClient(); !sftp) return failWith(sftp.error());
      *session = (*client)->ID;
    }
    pairs.push_back(std::move(p));
  }
  auto config = writeScpConfig(dir.path(), a, b, pairs);
  if (!config) return failWith(config.error());

  // Each anchor's connection set-up, taken out of its time as for the transfers: an empty batch
  // for sftp, an empty file for scp -3 (two logins).
  const fs::path empty = dirA / "empty.bin";
  { std::ofstream(empty, std::ios::trunc); }
  std::map<std::string, std::pair<double, double>> setups;  // path: (sftp, scp)
  for (const auto& p : pairs) {
    std::vector<double> sftpRuns, scpRuns;
    OpenSshSftp sftp(a, p.portA, dir.path());
    for (int i = 0; i < 3; ++i) {
      auto s = sftp.run("");
      if (!s) return failWith(s.error());
      sftpRuns.push_back(s->seconds);
      auto c = scpThrough(*config, dir.path(), p.name, empty, dirB / "empty.bin");
      if (!c) return failWith(c.error());
      scpRuns.push_back(c->seconds);
    }
    std::ranges::sort(sftpRuns);
    std::ranges::sort(scpRuns);
    setups[p.name] = {sftpRuns[1], scpRuns[1]};
  }

  auto before = test::readResident();
  if (!before) return failWith(before.error());
  const long baselineKib = before->rssKib;
  const fs::path upload = dirA / "upload.bin";
  const fs::path copy = dirB / "copy.bin";
  std::map<CaseKey, Sample> best;
  auto ours = [&](auto&& body) -> Result<Sample> {
    if (auto r = test::resetHighWater(); !r) return fail(std::move(r.error()));
    auto start = Clock::now();
    if (auto r = body(); !r) return fail(std::move(r.error()));
    auto end = Clock::now();
    auto after = test::readResident();
    if (!after) return fail(std::move(after.error()));
    return Sample{.seconds = seconds(end - start), .memoryKib = after->hwmKib - baselineKib};
  };
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& p : pairs) {
      OpenSshSftp sftp(a, p.portA, dir.path());
      for (const std::string client : {"tracked", "sftp put", "copy", "scp -3"}) {
        Result<Sample> s;
        if (client == "tracked") {
          s = ours([&]() -> Result<void> {
            auto in = files::FdSource::open(source);
            if (!in) return fail(std::move(in.error()));
            return files::UploadStreamTracked(*manager, p.sessionA, upload.string(), **in,
                                              static_cast<int64_t>(size), true, {}, {});
          });
        } else if (client == "sftp put") {
          s = sftp.run(fmt::format("put {} {}\n", source.string(), upload.string()));
        } else if (client == "copy") {
          s = ours([&] { return files::Transfer(*manager, p.sessionA, source.string(), p.sessionB, copy.string()); });
        } else {
          s = scpThrough(*config, dir.path(), p.name, source, copy);
        }
        auto what = fmt::format("{} {} (round {}): ", p.name, client, round);
        if (!s) return failWith(std::move(s.error()).wrap(what));
        const fs::path& result = client == "tracked" || client == "sftp put" ? upload : copy;
        if (auto v = verify(result, *digest, buffers.io); !v) return failWith(std::move(v.error()).wrap(what));
        fs::remove(result);
        fmt::print("  {:<8} {:<10} {:8.1f} MB/s  {:7.2f} s  {}\n", p.name, client,
                   static_cast<double>(size) / 1e6 / s->seconds, s->seconds,
                   client == "tracked" || client == "copy"
                       ? fmt::format("peak RSS +{:.1f} MiB", s->memoryKib / 1024.0)
                       : fmt::format("peak RSS {:.1f} MiB (with children)", s->memoryKib / 1024.0));
        std::fflush(stdout);
        auto [it, fresh] = best.try_emplace(CaseKey{p.name, "", client}, *s);
        if (!fresh) {
          it->second.seconds = std::min(it->second.seconds, s->seconds);
          it->second.memoryKib = std::max(it->second.memoryKib, s->memoryKib);
        }
      }
    }
  }

  auto rate = [&](double secs) { return static_cast<double>(size) / 1e6 / secs; };
  fmt::print("\nhost results ({:.0f} MiB, MB = 10^6 bytes, best of {} round(s); anchors' rates with their "
             "connection set-up taken out):\n",
             mib(size), rounds);
  long peak = 0;
  for (const auto& p : pairs) {
    auto [sftpSetup, scpSetup] = setups[p.name];
    fmt::print("  {}: set-up of sftp {:.0f} ms, of scp -3 {:.0f} ms (medians of 3)\n", p.name, sftpSetup * 1000,
               scpSetup * 1000);
    for (auto [mine, anchor, setup] : {std::tuple{"tracked", "sftp put", sftpSetup}, std::tuple{"copy", "scp -3", scpSetup}}) {
      const Sample& o = best.at({p.name, "", mine});
      const Sample& t = best.at({p.name, "", anchor});
      peak = std::max(peak, o.memoryKib);
      double theirs = rate(std::max(t.seconds - setup, 1e-6));
      fmt::print("  {:<8} {:<8} {:8.1f} MB/s  peak RSS +{:5.1f} MiB | {:<8} {:8.1f} MB/s (wall {:.1f})  ratio {:.2f} "
                 "(target >= 0.9)\n",
                 p.name, mine, rate(o.seconds), o.memoryKib / 1024.0, anchor, theirs, rate(t.seconds),
                 rate(o.seconds) / theirs);
    }
  }
  fmt::print("  memory: keldaro's peak resident set {:.1f} MiB above the {:.1f} MiB before the first case "
             "(target < 64 MiB)\n",
             peak / 1024.0, baselineKib / 1024.0);
  return 0;
}

// The folder the listing case reads: kListEntries empty files in the fixture account's home,
// owned by that account, removed at the end.
class ListFolder {
 public:
  static Result<std::unique_ptr<ListFolder>> make(const test::SshServer& server) {
    passwd* account = ::getpwnam(server.user().c_str());
    if (!account) return fail(fmt::format("no account {}", server.user()));
    std::unique_ptr<ListFolder> f(new ListFolder(server.homeDir() / "bench-list"));
    std::error_code ec;
    fs::create_directory(f->path_, ec);
    if (ec) return fail(fmt::format("mkdir {}: {}", f->path_.string(), ec.message()));
    if (::chown(f->path_.c_str(), account->pw_uid, account->pw_gid) != 0) {
      return fail(fmt::format("chown {}: {}", f->path_.string(), errnoText(errno)));
    }
    for (int i = 0; i < kListEntries; ++i) {
      std::string name = fmt::format("entry-{:05}", i);
      fs::path file = f->path_ / name;
      Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd.ok()) return fail(fmt::format("create {}: {}", file.string(), errnoText(errno)));
      if (::fchown(fd.get(), account->pw_uid, account->pw_gid) != 0) {
        return fail(fmt::format("chown {}: {}", file.string(), errnoText(errno)));
      }
      f->names_.push_back(std::move(name));
    }
    return f;
  }
  ~ListFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ListFolder(const ListFolder&) = delete;
  ListFolder& operator=(const ListFolder&) = delete;

  const fs::path& path() const { return path_; }
  // The entries' names, sorted.
  const std::vector<std::string>& names() const { return names_; }

 private:
  explicit ListFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  std::vector<std::string> names_;
};

// Fails unless the list route's answer holds exactly `want` (sorted names).
Result<void> checkListAnswer(const test::HttpResponse& answer, const std::vector<std::string>& want) {
  if (answer.status != 200) {
    return fail(fmt::format("list route answered {} {}: {:.200}", answer.status, answer.error, answer.body));
  }
  auto body = nlohmann::json::parse(answer.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || body.value("success", false) != true ||
      !body.contains("data") || !body["data"].is_array()) {
    return fail(fmt::format("list route answered {:.200}", answer.body));
  }
  std::vector<std::string> got;
  for (const auto& entry : body["data"]) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
      return fail(fmt::format("list route gave an entry without a name: {:.200}", entry.dump()));
    }
    got.push_back(entry["name"].get<std::string>());
  }
  std::ranges::sort(got);
  if (got != want) return fail(fmt::format("list route gave {} entries, not the {} made", got.size(), want.size()));
  return {};
}

// Fails unless `ls -l`'s output in `output` has one line per entry of `want`, each ending in its name.
Result<void> checkLsOutput(const fs::path& output, const std::vector<std::string>& want) {
  std::ifstream in(output);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto cut = line.find_last_of(" /");
    got.push_back(cut == std::string::npos ? line : line.substr(cut + 1));
  }
  size_t lines = got.size();
  std::ranges::sort(got);
  if (got != want) return fail(fmt::format("sftp ls -l printed {} lines, not the {} entries made", lines, want.size()));
  return {};
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Listing a folder of kListEntries files through our list route (in-process API server, session
// opened beforehand through its SSH manager) against `sftp -b` running `ls -l` on it, one after
// the other run by run on each path.
int runListing(const test::SshServer& server, const DelayProxyProcess* proxy, const std::vector<std::string>& paths,
               int runs) {
  auto folder = ListFolder::make(server);
  if (!folder) return failWith(folder.error());
  test::TempDir dir;
  // The server's SSH manager keeps its known hosts under ./data: keep that in the scratch folder.
  test::ScopedChdir inDir(dir.path());
  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  cfg->auth.apiToken = "bench-list-token";
  cfg->ssh.keepAlive = false;
  auto api = test::ApiServer::start(cfg);
  if (!api) return failWith(api.error());
  const std::string listed = (*folder)->path().string();
  fmt::print("\nlisting: {} files in {}, {} timed runs of each client per path; keldaro: GET /api/v1/files/list on "
             "an in-process API server, openssh: sftp -b with ls -l\n",
             kListEntries, listed, runs);
  std::fflush(stdout);

  struct Figures {
    std::string path;
    double ours = 0, theirs = 0, theirsSetup = 0;
  };
  std::vector<Figures> figures;
  const fs::path lsOutput = dir.path() / "ls.out";
  // '@' keeps sftp from echoing the command into the output that is checked.
  const std::string batch = fmt::format("@ls -l {}\n", listed);
  for (const auto& name : paths) {
    uint16_t port = name == "delay" ? proxy->port() : server.port();
    auto session = (*api)->server().sshManager()->Connect(server.host(), port, server.user(), "",
                                                          server.privateKeyPath().string(), "", "", "");
    if (!session) return failWith(std::move(session.error()).wrap(fmt::format("keldaro connect ({}): ", name)));
    const std::string target =
        fmt::format("/api/v1/files/list?sessionId={}&path={}", (*session)->ID, test::percentEncoded(listed));
    OpenSshSftp openssh(server, port, dir.path());
    std::vector<double> setups;
    for (int i = 0; i < 3; ++i) {
      auto s = openssh.run("");
      if (!s) return failWith(std::move(s.error()).wrap(fmt::format("openssh empty batch ({}): ", name)));
      setups.push_back(s->seconds);
    }
    std::vector<double> ours, theirs;
    // Run 0 warms both up (the server's SFTP channel, the page cache of the folder) and is not counted.
    for (int run = 0; run <= runs; ++run) {
      auto start = Clock::now();
      auto answer = test::fetch({.url = fmt::format("http://127.0.0.1:{}{}", (*api)->server().port(), target),
                                   .headers = {{"Authorization", "Bearer " + cfg->auth.apiToken}}});
      double took = seconds(Clock::now() - start);
      auto what = fmt::format("{} list keldaro (run {}): ", name, run);
      if (auto c = checkListAnswer(answer, (*folder)->names()); !c) return failWith(std::move(c.error()).wrap(what));
      auto s = openssh.run(batch, lsOutput);
      what = fmt::format("{} list openssh (run {}): ", name, run);
      if (!s) return failWith(std::move(s.error()).wrap(what));
      if (auto c = checkLsOutput(lsOutput, (*folder)->names()); !c) return failWith(std::move(c.error()).wrap(what));
      if (run == 0) continue;
      ours.push_back(took);
      theirs.push_back(s->seconds);
      fmt::print("  {:<8} list     {:<22} {:8.1f} ms   openssh sftp ls -l {:8.1f} ms (wall)\n", name, "keldaro",
                 took * 1000, s->seconds * 1000);
      std::fflush(stdout);
    }
    if (auto r = (*api)->server().sshManager()->Disconnect((*session)->ID); !r) {
      return failWith(std::move(r.error()).wrap(fmt::format("keldaro disconnect ({}): ", name)));
    }
    figures.push_back({.path = name, .ours = median(ours), .theirs = median(theirs), .theirsSetup = median(setups)});
  }

  fmt::print("\nlisting results ({} entries, median of {} runs; openssh's time with its connection set-up, the "
             "median of 3 empty batches, taken out; target ratio <= 1.0):\n",
             kListEntries, runs);
  for (const auto& f : figures) {
    double theirs = std::max(f.theirs - f.theirsSetup, 1e-6);
    fmt::print("  {:<8} list     {:<22} {:8.1f} ms  (wall {:.1f} ms less set-up {:.1f} ms)\n", f.path,
               "openssh sftp ls -l", theirs * 1000, f.theirs * 1000, f.theirsSetup * 1000);
    fmt::print("  {:<8} list     {:<22} {:8.1f} ms  ratio {:.2f} (target <= 1.0; {:.2f} against openssh's wall time)\n",
               f.path, "keldaro list route", f.ours * 1000, f.ours / theirs, f.ours / f.theirs);
  }
  return 0;
}

int run() {
  const uint64_t size = uint64_t(envCount("BENCH_SFTP_MB", 1024)) << 20;
  const double delayMs = envNumber("BENCH_SFTP_DELAY_MS", 10);
  const int rounds = envCount("BENCH_SFTP_ROUNDS", 1);
  const int listRuns = std::max(5, envCount("BENCH_SFTP_LIST_RUNS", 7));
  const char* dirKnob = std::getenv("BENCH_SFTP_DIR");
  const fs::path scratchParent = dirKnob && *dirKnob ? dirKnob : "/dev/shm";
  auto cases = envList("BENCH_SFTP_CASES", {"transfer", "list", "hosts"});
  if (!cases) return failWith(cases.error());
  auto paths = envList("BENCH_SFTP_PATHS", {"loopback", "delay"});
  if (!paths) return failWith(paths.error());
  auto clients = envList("BENCH_SFTP_CLIENTS", {"whole", "pieces", "openssh"});
  if (!clients) return failWith(clients.error());
  auto directions = envList("BENCH_SFTP_DIRECTIONS", {"upload", "download"});
  if (!directions) return failWith(directions.error());
  auto offers = envList("BENCH_SFTP_OFFERS", {"fixed", "defaults"});
  if (!offers) return failWith(offers.error());

  spdlog::set_level(spdlog::level::warn);
  // The server offers one cipher and one MAC, so that both clients are sure to use them.
  auto server = test::SshServer::start(test::SshServer::Options{
      .passwordAuth = false, .extraConfig = {fmt::format("Ciphers {}", kCipher), fmt::format("MACs {}", kMac)}});
  if (!server) {
    fmt::print(stderr, "sftp bench failed: sshd did not start\n");  // the fixture has said why
    return 1;
  }
  // A process of its own: it adds nothing to our memory figures, wherever it starts.
  std::unique_ptr<DelayProxyProcess> proxy;
  if (std::ranges::find(*paths, "delay") != paths->end()) {
    auto started = DelayProxyProcess::start(fs::read_symlink("/proc/self/exe").parent_path() / "sftp_delay_proxy", server->port(), delayMs);
    if (!started) return failWith(started.error());
    proxy = std::move(*started);
    fmt::print("delay proxy on 127.0.0.1:{}: {} ms each way, {} ms round trip added\n", proxy->port(), delayMs,
               2 * delayMs);
  }
  std::fflush(stdout);

  if (std::ranges::find(*cases, "transfer") != cases->end()) {
    for (const auto& offer : *offers) {
      if (offer == "fixed") {
        if (int rc = runTransfers(*server, proxy.get(), false, *paths, *clients, *directions, size, rounds,
                                  scratchParent)) {
          return rc;
        }
        continue;
      }
      // A server of its own with OpenSSH's defaults, and a proxy in front of it for the delay path.
      auto open = test::SshServer::start(test::SshServer::Options{.passwordAuth = false});
      if (!open) {
        fmt::print(stderr, "sftp bench failed: sshd with its defaults did not start\n");
        return 1;
      }
      std::unique_ptr<DelayProxyProcess> openProxy;
      if (proxy) {
        auto started = DelayProxyProcess::start(fs::read_symlink("/proc/self/exe").parent_path() / "sftp_delay_proxy", open->port(), delayMs);
        if (!started) return failWith(started.error());
        openProxy = std::move(*started);
      }
      if (int rc = runTransfers(*open, openProxy.get(), true, *paths, *clients, *directions, size, rounds,
                                scratchParent)) {
        return rc;
      }
    }
  }
  if (std::ranges::find(*cases, "list") != cases->end()) {
    if (int rc = runListing(*server, proxy.get(), *paths, listRuns)) return rc;
  }
  if (std::ranges::find(*cases, "hosts") != cases->end()) {
    // A second host beside the first, with a proxy of its own for the delay path.
    auto other = test::SshServer::start(test::SshServer::Options{
        .passwordAuth = false, .extraConfig = {fmt::format("Ciphers {}", kCipher), fmt::format("MACs {}", kMac)}});
    if (!other) {
      fmt::print(stderr, "sftp bench failed: the second sshd did not start\n");
      return 1;
    }
    std::unique_ptr<DelayProxyProcess> otherProxy;
    if (proxy) {
      auto started = DelayProxyProcess::start(fs::read_symlink("/proc/self/exe").parent_path() / "sftp_delay_proxy", other->port(), delayMs);
      if (!started) return failWith(started.error());
      otherProxy = std::move(*started);
    }
    return runHosts(*server, *other, proxy.get(), otherProxy.get(), *paths, size, rounds, scratchParent);
  }
  return 0;
}

}  // namespace
}  // namespace keldaro::bench

int main() { return keldaro::bench::run(); }

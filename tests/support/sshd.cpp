#include "support/sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/wait.h"

namespace keldaro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// sshd re-executes itself for every connection and refuses to start from a relative path.
constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr auto kReadyTimeout = 10s;
constexpr auto kGoneTimeout = 5s;
constexpr int kMaxNameAttempts = 50;
constexpr int kMaxPortAttempts = 5;

struct CommandResult {
  int status = -1;
  std::string out, err;
};

ChildProcess::Options command(std::vector<std::string> argv) {
  ChildProcess::Options options;
  options.argv = std::move(argv);
  return options;
}

CommandResult run(std::vector<std::string> argv) {
  ChildProcess child(command(std::move(argv)));
  CommandResult r;
  if (!child.started()) return r;
  r.status = child.wait(30s).value_or(-1);
  r.out = child.out();
  r.err = child.err();
  return r;
}

// Runs `argv`; on failure adds a test failure naming the command and its error output.
bool runOrFail(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (r.status == 0) return true;
  ADD_FAILURE() << "SshServer: " << argv[0] << " failed (status " << r.status << "): " << r.err;
  return false;
}

// Copies a folder other processes are changing: the lock and temporary files that useradd and
// userdel of parallel tests make and remove in /etc may vanish between cp's listing and its copy,
// which is no loss. Any other failure fails the test.
bool copyLiveFolder(const fs::path& from, const fs::path& to) {
  auto r = run({"cp", "-a", from.string(), to.string()});
  if (r.status == 0) return true;
  std::istringstream lines(r.err);
  std::string line;
  bool onlyVanished = true;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // "cannot stat" when it vanished before cp looked at it, "cannot open ... for reading" after.
    bool vanished = line.find("cannot stat") != std::string::npos || line.find("cannot open") != std::string::npos;
    onlyVanished = onlyVanished && vanished && line.ends_with("No such file or directory");
  }
  if (onlyVanished && fs::is_directory(to)) return true;
  ADD_FAILURE() << "SshServer: cp -a " << from << " failed (status " << r.status << "): " << r.err;
  return false;
}

std::string readFile(const fs::path& p, std::streamoff from = 0) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(from);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeFile(const fs::path& p, const std::string& content, fs::perms perms) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  std::error_code ec;
  fs::permissions(p, perms, ec);
  if (!out || ec) {
    ADD_FAILURE() << "SshServer: cannot write " << p;
    return false;
  }
  return true;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string randomToken(size_t length) {
  static constexpr std::string_view kChars = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string s;
  for (size_t i = 0; i < length; ++i) s += kChars[pick(rd)];
  return s;
}

// Fills `addr` for address:port; false when `address` is not an IP literal.
bool socketAddress(const std::string& address, uint16_t port, sockaddr_storage& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

class Socket {
 public:
  explicit Socket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Binds address:port the way sshd does (SO_REUSEADDR) and returns the bound port, or nullopt
// when that fails. With port 0 the kernel picks a free one; another process may take it before
// sshd binds it, so launch() retries with a fresh one when that happens.
std::optional<uint16_t> bindablePort(const std::string& address, uint16_t port) {
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!socketAddress(address, port, addr, len)) return std::nullopt;
  Socket s(addr.ss_family);
  int on = 1;
  if (s.fd() < 0 || ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return std::nullopt;
  }
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return addr.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

// True iff something accepts a TCP connection on address:port and greets with an SSH-2.0 banner.
bool answersWithBanner(const std::string& address, uint16_t port) {
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!socketAddress(address, port, addr, len)) return false;
  Socket s(addr.ss_family);
  if (s.fd() < 0 || ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return false;
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{.fd = s.fd(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[256];
    ssize_t n = ::read(s.fd(), buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.starts_with("SSH-2.0-");
}

struct ProcessInfo {
  pid_t pid;
  pid_t ppid;
  uid_t uid;  // real uid
  char state;
};

std::optional<ProcessInfo> processInfo(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return std::nullopt;
  ProcessInfo info{.pid = pid, .ppid = -1, .uid = static_cast<uid_t>(-1), .state = '?'};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "State:") fields >> info.state;
    else if (key == "PPid:") fields >> info.ppid;
    else if (key == "Uid:") fields >> info.uid;
  }
  return info;
}

std::vector<ProcessInfo> allProcesses() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    pid_t pid = 0;
    auto [last, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || last != name.data() + name.size()) continue;
    if (auto info = processInfo(pid)) out.push_back(*info);
  }
  return out;
}

// Stops `root` and all its descendants with SIGSTOP and returns them. Stopped processes cannot
// fork, so once a pass finds no new descendant the set is complete; killing the tree without
// freezing it first would let a connection forked meanwhile survive.
std::set<pid_t> freezeTree(pid_t root) {
  std::set<pid_t> tree{root};
  ::kill(root, SIGSTOP);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : allProcesses()) {
      if (tree.contains(p.ppid) && !tree.contains(p.pid)) {
        ::kill(p.pid, SIGSTOP);
        tree.insert(p.pid);
        grew = true;
      }
    }
  }
  return tree;
}

// Every process of `uid`: session commands can leave sshd's tree (setsid, double fork).
std::set<pid_t> processesOf(uid_t uid) {
  std::set<pid_t> out;
  for (const auto& p : allProcesses()) {
    if (p.uid == uid) out.insert(p.pid);
  }
  return out;
}

// The text of /proc/<pid>/ns/mnt ("mnt:[4026531841]"), empty when unreadable.
std::string mountNamespaceOf(pid_t pid) {
  std::error_code ec;
  auto link = fs::read_symlink(fmt::format("/proc/{}/ns/mnt", pid), ec);
  return ec ? std::string() : link.string();
}

// Every process in mount namespace `ns`: all that sshd and its sessions started there, whatever
// their uid (a root account's processes cannot be told apart from this machine's by uid).
std::set<pid_t> processesInMountNamespace(const std::string& ns) {
  std::set<pid_t> out;
  if (ns.empty()) return out;
  for (const auto& p : allProcesses()) {
    if (mountNamespaceOf(p.pid) == ns) out.insert(p.pid);
  }
  return out;
}

bool goneOrZombie(pid_t pid) {
  auto info = processInfo(pid);
  return !info || info->state == 'Z' || info->state == 'X';
}

// Kills `pids` and waits until none runs any more. Orphans are reaped by init, not us, so a
// zombie counts as gone: its sockets are already closed.
bool killAll(const std::set<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGKILL);
  return waitUntil([&] { return std::ranges::all_of(pids, goneOrZombie); }, kGoneTimeout);
}

}  // namespace

std::unique_ptr<SshServer> SshServer::start(Options options) {
  if (::geteuid() != 0) {
    ADD_FAILURE() << "SshServer needs root (useradd, chpasswd and sshd's privilege separation); running as uid "
                  << ::geteuid();
    return nullptr;
  }
  if (::access(kSshd, X_OK) != 0) {
    ADD_FAILURE() << "SshServer: " << kSshd << " not found; install openssh-server (scripts/deps.sh)";
    return nullptr;
  }
  if (options.rootAccount && !options.privateMounts) {
    ADD_FAILURE() << "SshServer: a root account needs privateMounts, or its sessions would act on this machine";
    return nullptr;
  }
  if (options.rootAccount) options.passwordAuth = false;
  // The constructor is private; a partly prepared server is cleaned up by its destructor.
  std::unique_ptr<SshServer> server(new SshServer(std::move(options)));
  server->port_ = server->options_.port;
  if (!server->prepare() || !server->launch(server->options_.port == 0)) return nullptr;
  return server;
}

SshServer::SshServer(Options options) : options_(std::move(options)) {}

SshServer::~SshServer() {
  stop();
  if (!userCreated_) return;
  // uid 0 is this machine's root: stop() swept the account's namespace instead.
  if (!options_.rootAccount && !killAll(processesOf(uid_))) ADD_FAILURE() << "SshServer: processes of " << user_ << " survived SIGKILL";
  // The home lives in dir_, which TempDir removes; userdel -r would only complain about the
  // missing mail spool.
  runOrFail({"userdel", "-f", user_});
}

bool SshServer::prepare() {
  const fs::path& dir = dir_.path();
  std::error_code ec;
  // sshd reads authorized keys as the user, and the user's shell starts in its home: both below
  // dir, so the account must be able to pass through it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
  fs::create_directories(dir / "home", ec);
  fs::create_directories(dir / "authorized_keys", ec);
  fs::create_directories(dir / "keys", ec);
  // sshd's privilege separation folder; missing on a machine where sshd never ran as a service.
  fs::create_directories("/run/sshd", ec);
  if (ec) {
    ADD_FAILURE() << "SshServer: cannot create folders in " << dir << " or /run/sshd: " << ec.message();
    return false;
  }

  // Unique per process and instance; a name left by a crashed run with the same pid is skipped,
  // never deleted, in case another test still uses it.
  static std::atomic<int> counter{0};
  for (int attempt = 0; attempt < kMaxNameAttempts && !userCreated_; ++attempt) {
    user_ = fmt::format("kt{}x{}", ::getpid(), counter++);
    home_ = dir / "home" / user_;
    std::vector<std::string> useradd{"useradd", "-m", "-d", home_.string(), "-s", "/bin/bash", "-c", "keldaro test"};
    if (options_.rootAccount) useradd.insert(useradd.end(), {"-o", "-u", "0", "-g", "0"});
    useradd.push_back(user_);
    auto r = run(useradd);
    constexpr int kUserExists = 9;
    if (r.status == 0) {
      userCreated_ = true;
    } else if (r.status != kUserExists) {
      ADD_FAILURE() << "SshServer: useradd " << user_ << " failed (status " << r.status << "): " << r.err;
      return false;
    }
  }
  if (!userCreated_) {
    ADD_FAILURE() << "SshServer: no free account name after " << kMaxNameAttempts << " tries";
    return false;
  }
  // Looked up once here: stop() may run on any thread, and getpwnam is not thread-safe.
  if (auto* pw = ::getpwnam(user_.c_str())) {
    uid_ = pw->pw_uid;
  } else {
    ADD_FAILURE() << "SshServer: account " << user_ << " vanished right after useradd";
    return false;
  }

  // A root account keeps useradd's locked password: should the test die before userdel, what
  // is left is a uid-0 name nobody can log in to with a password.
  if (!options_.rootAccount) {
    password_ = randomToken(20);
    // chpasswd reads stdin only; ChildProcess gives /dev/null, so feed it from a file.
    auto input = dir / "chpasswd.in";
    if (!writeFile(input, user_ + ":" + password_ + "\n", fs::perms::owner_read | fs::perms::owner_write)) return false;
    bool passwordSet = runOrFail({"sh", "-c", "chpasswd < \"$1\"", "sh", input.string()});
    fs::remove(input, ec);
    if (!passwordSet) return false;
  }

  auto hostKey = dir / "host_ed25519";
  key_ = dir / "keys" / "id_ed25519";
  encryptedKey_ = dir / "keys" / "id_ed25519_passphrase";
  passphrase_ = randomToken(16);
  if (!runOrFail({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "keldaro-test-host", "-f", hostKey.string()}) ||
      !runOrFail({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", user_ + "@keldaro-test", "-f", key_.string()})) {
    return false;
  }
  fs::copy_file(key_, encryptedKey_, ec);
  if (ec || !runOrFail({"ssh-keygen", "-q", "-p", "-a", "1", "-P", "", "-N", passphrase_, "-f", encryptedKey_.string()})) {
    return false;
  }
  publicKey_ = trimmed(readFile(key_.string() + ".pub"));
  if (!writeFile(dir / "authorized_keys" / user_, publicKey_ + "\n",
                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)) {
    return false;
  }

  auto fingerprint = run({"ssh-keygen", "-l", "-E", "sha256", "-f", hostKey.string() + ".pub"});
  std::istringstream fields(fingerprint.out);
  std::string bits;
  fields >> bits >> hostFingerprint_;
  if (fingerprint.status != 0 || !hostFingerprint_.starts_with("SHA256:")) {
    ADD_FAILURE() << "SshServer: cannot read the host key fingerprint: " << fingerprint.out << fingerprint.err;
    return false;
  }
  knownHosts_ = dir / "known_hosts";
  config_ = dir / "sshd_config";
  log_ = dir / "sshd.log";
  // Copied once the account exists, so sshd and PAM find it there; restart() keeps the copy.
  if (options_.privateMounts) {
    etc_ = dir / "etc";
    if (!copyLiveFolder("/etc", etc_)) return false;
  }
  return true;
}

// Writes the config for port_ and starts sshd; with `newPort`, probes a port first and tries
// another when someone took it in between.
bool SshServer::launch(bool newPort) {
  const fs::path& dir = dir_.path();
  std::string failure;
  for (int attempt = 0; attempt < kMaxPortAttempts; ++attempt) {
    if (newPort) {
      auto port = bindablePort(options_.address, 0);
      if (!port) {
        ADD_FAILURE() << "SshServer: cannot bind a port on " << options_.address << " (a local IP literal?)";
        return false;
      }
      port_ = *port;
    } else if (!waitUntil([&] { return bindablePort(options_.address, port_).has_value(); }, kReadyTimeout)) {
      // restart() must keep the port, so wait for whoever holds it to let go.
      ADD_FAILURE() << "SshServer: port " << port_ << " on " << options_.address << " stays taken";
      return false;
    }
    std::string config = fmt::format("# sshd for one test fixture; everything it uses lives in {}\n", dir.string());
    for (const auto& line : options_.extraConfig) config += line + "\n";
    config += fmt::format(
        "Port {}\n"
        "ListenAddress {}\n"
        "HostKey {}\n"
        "PidFile {}\n"
        "AuthorizedKeysFile {}/%u\n"
        "AllowUsers {}\n"
        // Everything lives below the world-writable /tmp, which strict modes reject.
        "StrictModes no\n"
        // Through PAM an account with a locked or empty password can still log in by key.
        "UsePAM yes\n"
        "PermitRootLogin {}\n"
        "PubkeyAuthentication yes\n"
        "PasswordAuthentication {}\n"
        "KbdInteractiveAuthentication {}\n"
        "PrintMotd no\n"
        "PrintLastLog no\n"
        "Subsystem sftp internal-sftp\n"
        "LogLevel VERBOSE\n",
        port_, options_.address, (dir / "host_ed25519").string(), (dir / "sshd.pid").string(),
        (dir / "authorized_keys").string(), user_, options_.rootAccount ? "yes" : "no", options_.passwordAuth ? "yes" : "no",
        options_.keyboardInteractive ? "yes" : "no");
    if (!writeFile(config_, config, fs::perms::owner_read | fs::perms::owner_write)) return false;

    std::error_code ec;
    auto logSize = fs::file_size(log_, ec);
    auto logStart = static_cast<std::streamoff>(ec ? 0 : logSize);
    std::vector<std::string> argv{kSshd, "-D", "-E", log_.string(), "-f", config_.string()};
    if (options_.privateMounts) {
      // unshare execs in place (no --fork), so the child's pid stays sshd's; the bind happens in
      // the new namespace only.
      argv.insert(argv.begin(), {"unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
                                 "mount --bind \"$0\" /etc && exec \"$@\"", etc_.string()});
    }
    auto child = std::make_unique<ChildProcess>(command(std::move(argv)));
    if (!child->started()) return false;  // ChildProcess has reported why

    std::optional<int> exited;
    bool ready = waitUntil(
        [&] {
          exited = child->wait(0ms);
          return exited || answersWithBanner(options_.address, port_);
        },
        kReadyTimeout);
    std::string ns;
    if (ready && !exited && options_.privateMounts) {
      ns = mountNamespaceOf(child->pid());
      if (ns.empty() || ns == mountNamespaceOf(::getpid())) {
        ADD_FAILURE() << "SshServer: sshd is not in a mount namespace of its own (" << ns << ")";
        return false;  // child's destructor kills it
      }
    }
    if (ready && !exited) {
      // known_hosts names a host on another port than 22 as [host]:port.
      auto hostPart = port_ == 22 ? options_.address : fmt::format("[{}]:{}", options_.address, port_);
      knownHostsLine_ = hostPart + " " + trimmed(readFile(dir / "host_ed25519.pub"));
      if (!writeFile(knownHosts_, knownHostsLine_ + "\n",
                     fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)) {
        return false;
      }
      std::lock_guard lock(mu_);
      child_ = std::move(child);
      mountNamespace_ = std::move(ns);
      return true;
    }
    auto log = readFile(log_, logStart);
    failure = fmt::format("sshd on {} port {} {}; stderr: {} log: {}", options_.address, port_,
                          exited ? fmt::format("exited with status {}", *exited) : std::string("never answered"),
                          child->err(), log);
    // A port taken between the probe and sshd's bind is worth another try; anything else is not.
    bool portTaken = log.find("Address already in use") != std::string::npos;
    if (!exited || !portTaken) break;
  }
  ADD_FAILURE() << "SshServer: " << failure;
  return false;
}

std::string SshServer::log() const { return readFile(log_); }

bool SshServer::running() const {
  std::lock_guard lock(mu_);
  return child_ != nullptr;
}

void SshServer::stop() {
  std::unique_ptr<ChildProcess> child;
  std::string ns;
  {
    std::lock_guard lock(mu_);
    child = std::move(child_);
    ns = std::exchange(mountNamespace_, std::string());
  }
  if (!child) return;
  std::set<pid_t> doomed;
  // A sshd that already died has been reaped and its pid may belong to someone else by now.
  if (!child->wait(0ms)) doomed = freezeTree(child->pid());
  // Session commands can leave sshd's tree (setsid, double fork): sweep the account too, or for
  // a root account (uid 0 is everyone's root) the namespace its sessions live in.
  if (!options_.rootAccount) doomed.merge(processesOf(uid_));
  doomed.merge(processesInMountNamespace(ns));
  // sshd itself stays a zombie, so its pid cannot be reused, until reaped by child.reset().
  bool gone = killAll(doomed);
  child.reset();
  if (!gone) ADD_FAILURE() << "SshServer: sshd or its session processes survived SIGKILL";
}

bool SshServer::restart() {
  stop();
  return launch(false);
}

}  // namespace keldaro::test

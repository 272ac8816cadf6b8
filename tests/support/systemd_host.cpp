#include "support/systemd_host.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace keldaro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kCache = "/var/cache/keldaro-test";
const fs::path kRootfs = kCache / "systemd-bookworm";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The Debian mirror this machine's apt already uses.
std::string aptMirror() {
  std::ifstream sources("/etc/apt/sources.list.d/debian.sources");
  for (std::string line; std::getline(sources, line);) {
    if (line.starts_with("URIs:")) {
      std::istringstream words(line.substr(5));
      std::string uri;
      if (words >> uri) return uri;
    }
  }
  std::ifstream list("/etc/apt/sources.list");
  for (std::string line; std::getline(list, line);) {
    std::istringstream words(line);
    std::string kind, uri;
    if (words >> kind >> uri && kind == "deb") return uri;
  }
  return "http://deb.debian.org/debian";
}

// Makes the root file system unless it is there; one maker at a time across processes.
bool ensureRootfs() {
  std::error_code ec;
  fs::create_directories(kCache, ec);
  int lock = ::open((kCache / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    ADD_FAILURE() << "SystemdHost: cannot lock " << kCache / ".lock";
    if (lock >= 0) ::close(lock);
    return false;
  }
  bool ok = fs::exists(kRootfs / "lib/systemd/systemd");
  if (!ok) {
    fs::path tmp = kRootfs.string() + ".tmp";
    fs::remove_all(tmp, ec);
    ChildProcess make({.argv = {"debootstrap", "--variant=minbase", "--include=systemd,systemd-sysv,openssh-server,dbus",
                                "bookworm", tmp.string(), aptMirror()}});
    auto status = make.wait(15min);
    if (status != 0) {
      ADD_FAILURE() << "SystemdHost: debootstrap failed (status " << status.value_or(-1) << "; package debootstrap "
                    << "installed?): " << make.err() << make.out().substr(make.out().size() > 2000 ? make.out().size() - 2000 : 0);
    } else {
      fs::rename(tmp, kRootfs, ec);
      ok = !ec;
      if (ec) ADD_FAILURE() << "SystemdHost: cannot move the new root file system into place: " << ec.message();
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return ok;
}

// True iff something accepts on 127.0.0.1:port inside `ns`.
bool accepts(const NetNamespace& ns, uint16_t port) {
  bool connected = false;
  std::thread probe([&] {
    std::string path = "/var/run/netns/" + ns.name();
    int nsfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    bool entered = ::setns(nsfd, CLONE_NEWNET) == 0;
    ::close(nsfd);
    if (!entered) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
  });
  probe.join();
  return connected;
}

}  // namespace

// Only the network namespace: `ip netns exec` would also mount a sysfs of its own, without the
// cgroup tree systemd-nspawn needs.
std::vector<std::string> SystemdHost::inNamespace(std::vector<std::string> argv) const {
  std::vector<std::string> out{"nsenter", "--net=/var/run/netns/" + ns_.name(), "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::unique_ptr<SystemdHost> SystemdHost::start() {
  if (::geteuid() != 0) {
    ADD_FAILURE() << "SystemdHost needs root (debootstrap, network namespaces, systemd-nspawn)";
    return nullptr;
  }
  std::unique_ptr<SystemdHost> host(new SystemdHost);
  if (!host->ns_.ok() || !ensureRootfs() || !host->boot()) return nullptr;
  return host;
}

bool SystemdHost::boot() {
  const fs::path& dir = dir_.path();
  key_ = dir / "id_ed25519";
  if (runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "keldaro-systemd-host", "-f", key_.string()}) != 0) {
    ADD_FAILURE() << "SystemdHost: ssh-keygen failed";
    return false;
  }
  publicKey_ = readAll(key_.string() + ".pub");
  while (!publicKey_.empty() && (publicKey_.back() == '\n' || publicKey_.back() == '\r')) publicKey_.pop_back();
  fs::path keys = dir / "authorized_keys";
  std::ofstream(keys) << publicKey_ << "\n";
  fs::permissions(keys, fs::perms(0600));
  fs::path conf = dir / "test.conf";
  std::ofstream(conf) << "Port " << kPort << "\nListenAddress 127.0.0.1\nPermitRootLogin prohibit-password\n";

  // The tree stays as made: the host writes to a tmpfs over it, gone when it stops.
  nspawn_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = inNamespace({"setsid", "systemd-nspawn", "-q", "-D", kRootfs.string(), "--volatile=overlay", "--boot",
                        "--register=no", "--keep-unit", "--bind-ro=" + keys.string() + ":/root/.ssh/authorized_keys",
                        "--bind-ro=" + conf.string() + ":/etc/ssh/sshd_config.d/keldaro-test.conf"})});
  if (!nspawn_->started()) {
    ADD_FAILURE() << "SystemdHost: systemd-nspawn did not start (package systemd-container installed?)";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!accepts(ns_, kPort)) {
    if (auto ended = nspawn_->wait(100ms)) {
      ADD_FAILURE() << "SystemdHost: systemd-nspawn ended with status " << *ended << ":\n" << console();
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "SystemdHost: sshd of the host did not listen within 60 s:\n" << console();
      return false;
    }
  }
  // sshd comes up before the rest of the boot has settled: wait for it, so tests start alike.
  Output state = run("systemctl is-system-running --wait");
  if (state.out != "running\n" && state.out != "degraded\n") {
    ADD_FAILURE() << "SystemdHost: the host did not finish booting: " << state.out << state.err << "\n" << console();
    return false;
  }
  // Until /run/nologin goes, PAM lets only root log in, and tests make accounts of their own.
  // systemd-user-sessions removes it at boot, but under load its start sometimes fails here; then
  // it is started again, or the file removed as it would have done.
  Output open = run(
      "timeout 5 sh -c 'while [ -e /run/nologin ]; do sleep 0.1; done' || "
      "{ systemctl restart systemd-user-sessions.service || rm -f /run/nologin; test ! -e /run/nologin; }");
  if (open.status != 0) {
    ADD_FAILURE() << "SystemdHost: /run/nologin stayed on the host: " << open.err << "\n" << console();
    return false;
  }
  return true;
}

SystemdHost::~SystemdHost() {
  if (!nspawn_ || !nspawn_->started()) return;
  if (!nspawn_->wait(0ms)) {
    (void)run("systemctl poweroff --no-block");
    if (!nspawn_->wait(20s)) {
      // SIGTERM asks nspawn to halt the container; the destructor's SIGKILL is the last word.
      nspawn_->signal(SIGTERM);
      (void)nspawn_->wait(10s);
    }
  }
  nspawn_.reset();
}

std::string SystemdHost::console() const { return nspawn_ ? nspawn_->out() + nspawn_->err() : std::string(); }

SystemdHost::Output SystemdHost::run(const std::string& command) const {
  ChildProcess ssh({.argv = inNamespace({"ssh", "-q", "-i", key_.string(), "-p", std::to_string(kPort), "-o", "BatchMode=yes",
                                      "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                      "ConnectTimeout=10", "root@127.0.0.1", command})});
  Output out;
  out.status = ssh.wait(60s).value_or(-1);
  out.out = ssh.out();
  out.err = ssh.err();
  return out;
}

}  // namespace keldaro::test

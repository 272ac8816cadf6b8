#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace keldaro::test {

// A Debian 12 host with systemd as PID 1, journald, D-Bus and sshd, booted with systemd-nspawn
// inside a network namespace of its own; root logs in with a key on 127.0.0.1:port() inside that
// namespace. The root file system is made once per machine with debootstrap (a few minutes, under
// a lock) in /var/cache/keldaro-test and never written by a host: each boots on a throwaway
// overlay of it, so several may run at once and every host starts the same.
//
// Sockets made by a thread inside ns() (runInNamespace) may be used from any thread, and threads
// that such a thread starts stay inside; so an API server or SSH manager built inside reaches the
// host, and so do requests made inside.
//
// Example:
//   auto host = SystemdHost::start();
//   ASSERT_TRUE(host);
//   EXPECT_EQ(host->run("systemctl is-system-running").out, "running\n");
class SystemdHost {
 public:
  // Fails the test with the reason and returns null when the host does not boot.
  static std::unique_ptr<SystemdHost> start();
  // Powers the host off, and kills it when it does not go within 20 s.
  ~SystemdHost();
  SystemdHost(const SystemdHost&) = delete;
  SystemdHost& operator=(const SystemdHost&) = delete;

  const NetNamespace& ns() const { return ns_; }
  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return kPort; }
  std::string user() const { return "root"; }
  const std::filesystem::path& privateKeyPath() const { return key_; }
  const std::string& publicKey() const { return publicKey_; }
  // What the host's console printed so far: worth showing when a test fails.
  std::string console() const;

  struct Output {
    int status = -1;
    std::string out, err;
  };
  // `command` run by root's shell on the host through OpenSSH's client, within 60 s.
  Output run(const std::string& command) const;

 private:
  // The namespace is the host's own: any port is free.
  static constexpr uint16_t kPort = 2222;

  SystemdHost() = default;
  bool boot();
  std::vector<std::string> inNamespace(std::vector<std::string> argv) const;

  NetNamespace ns_;
  TempDir dir_;
  std::filesystem::path key_;
  std::string publicKey_;
  std::unique_ptr<ChildProcess> nspawn_;
};

}  // namespace keldaro::test

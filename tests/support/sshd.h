#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace keldaro::test {

// A real OpenSSH sshd on a free loopback port, with its own host key, config, log and a throwaway
// local account made for this instance only. Needs root (useradd, sshd's privilege separation).
// Several instances may run at once, in one process or in parallel test processes.
//
// Example:
//   auto server = SshServer::start();
//   ASSERT_TRUE(server);
//   connect(server->host(), server->port(), server->user(), server->privateKeyPath());
//
// Thread safety: the accessors may be called from any thread; stop() too, also while clients are
// connected (it drops their sessions). start(), restart() and destruction belong to the owning
// thread and must not overlap one another.
class SshServer {
 public:
  struct Options {
    bool passwordAuth = true;
    bool keyboardInteractive = false;
    std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal
    uint16_t port = 0;  // 0: a free one; else this one (waits for it to be free)
    // Extra sshd_config lines, written before the defaults: sshd keeps the first value it reads
    // for most keywords, so these override them (e.g. "MaxSessions 2").
    std::vector<std::string> extraConfig;
    // sshd and its sessions run in a mount namespace of their own (private propagation) whose
    // /etc is a private copy, privateEtc(): mounts and /etc edits made over SSH never reach this
    // machine. A copy of the whole folder, not of single files: a file bind-mounted over
    // /etc/fstab could not be replaced by a rename.
    bool privateMounts = false;
    // The account is a second name for root (uid 0), with no password: it logs in by key only.
    // Requires privateMounts, which is what keeps its sessions off this machine's mounts; its
    // processes are then swept by namespace, never by uid.
    bool rootAccount = false;
  };

  // Makes the account, keys and config, starts sshd and returns once it answers with its banner.
  // Fails the test with the reason and returns null when any step fails; never skips.
  static std::unique_ptr<SshServer> start(Options options);
  static std::unique_ptr<SshServer> start() { return start(Options{}); }

  // Stops sshd and every session it serves, then removes the account and the temporary folder.
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  const std::string& host() const { return options_.address; }
  uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& homeDir() const { return home_; }
  // With privateMounts: the folder that is /etc inside the sessions' namespace; empty otherwise.
  const std::filesystem::path& privateEtc() const { return etc_; }

  // An unencrypted ed25519 key authorised for user(), and the same key encrypted with
  // keyPassphrase().
  const std::filesystem::path& privateKeyPath() const { return key_; }
  const std::filesystem::path& privateKeyWithPassphrase() const { return encryptedKey_; }
  const std::string& keyPassphrase() const { return passphrase_; }
  const std::string& publicKey() const { return publicKey_; }  // "ssh-ed25519 AAAA... comment"

  // The host key as OpenSSH prints it ("SHA256:...") and as a known_hosts entry for host():port();
  // both stay the same across restart().
  const std::string& hostKeyFingerprint() const { return hostFingerprint_; }
  const std::string& knownHostsLine() const { return knownHostsLine_; }
  const std::filesystem::path& knownHostsPath() const { return knownHosts_; }

  // sshd's log (LogLevel VERBOSE), kept across restarts: worth printing when a test fails.
  const std::filesystem::path& logPath() const { return log_; }
  std::string log() const;

  // True iff sshd was started and not stopped since.
  bool running() const;
  // Kills sshd and every process of its sessions: open connections drop, new ones are refused.
  // Does nothing when already stopped.
  void stop();
  // Stops if needed, then starts sshd again on the same port with the same keys and account.
  // Fails the test with the reason and returns false when sshd does not come back.
  bool restart();

 private:
  explicit SshServer(Options options);
  bool prepare();
  bool launch(bool newPort);

  Options options_;
  TempDir dir_;
  uint16_t port_ = 0;
  std::string user_, password_, passphrase_, publicKey_, hostFingerprint_, knownHostsLine_;
  std::filesystem::path home_, key_, encryptedKey_, knownHosts_, config_, log_, etc_;
  bool userCreated_ = false;
  uid_t uid_ = static_cast<uid_t>(-1);

  // Guards child_ and mountNamespace_; stop() takes them out under it and kills after releasing it.
  mutable std::mutex mu_;
  std::unique_ptr<ChildProcess> child_;
  std::string mountNamespace_;  // with privateMounts, sshd's /proc/<pid>/ns/mnt link text
};

}  // namespace keldaro::test

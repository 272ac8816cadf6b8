#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/result.h"

extern char** environ;

// OpenSSH's own client, the anchor of the benches that run commands on a host.

namespace keldaro::bench {

inline constexpr const char* kSsh = "/usr/bin/ssh";

// OpenSSH's client with a fixed set of options and destination. Standard input and output are
// /dev/null; standard error goes to a log that a failure points at. Safe to use from many threads.
class OpenSshClient {
 public:
  static Result<std::unique_ptr<OpenSshClient>> open(std::vector<std::string> options, std::string destination,
                                                     std::filesystem::path errorLog) {
    std::unique_ptr<OpenSshClient> client(new OpenSshClient(std::move(options), std::move(destination), std::move(errorLog)));
    client->nullFd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    client->errFd_ = ::open(client->errorLog_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (client->nullFd_ < 0 || client->errFd_ < 0) {
      return fail(fmt::format("cannot open /dev/null or {}: {}", client->errorLog_.string(), std::strerror(errno)));
    }
    return client;
  }
  ~OpenSshClient() {
    if (nullFd_ >= 0) ::close(nullFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }
  OpenSshClient(const OpenSshClient&) = delete;
  OpenSshClient& operator=(const OpenSshClient&) = delete;

  // Runs `ssh <options> <extraOptions> <destination> <command>` to its end; fails unless it exits 0.
  Result<void> run(const std::vector<std::string>& extraOptions, const std::vector<std::string>& command) const {
    std::vector<std::string> args{kSsh};
    args.insert(args.end(), options_.begin(), options_.end());
    args.insert(args.end(), extraOptions.begin(), extraOptions.end());
    args.push_back(destination_);
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, nullFd_, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, nullFd_, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd_, STDERR_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, kSsh, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(fmt::format("cannot start {}: {}", kSsh, std::strerror(rc)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(fmt::format("waitpid: {}", std::strerror(errno)));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return fail(fmt::format("`ssh {} {}` ended with wait status {}; stderr of the ssh clients: {}",
                              fmt::join(extraOptions, " "), fmt::join(command, " "), status, errorTail()));
    }
    return {};
  }

 private:
  OpenSshClient(std::vector<std::string> options, std::string destination, std::filesystem::path errorLog)
      : options_(std::move(options)), destination_(std::move(destination)), errorLog_(std::move(errorLog)) {}

  // The end of the clients' shared error log: it lives in a folder removed when the bench ends.
  std::string errorTail() const {
    constexpr std::streamoff kTail = 2000;
    std::ifstream in(errorLog_, std::ios::binary | std::ios::ate);
    auto size = static_cast<std::streamoff>(in.tellg());
    in.seekg(std::max<std::streamoff>(0, size - kTail));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  const std::vector<std::string> options_;
  const std::string destination_;
  const std::filesystem::path errorLog_;
  int nullFd_ = -1;
  int errFd_ = -1;
};

// The master connection started by the first ControlMaster=auto client and kept by ControlPersist;
// asked to exit when this goes, so it never outlives the run.
class MasterConnection {
 public:
  static Result<std::unique_ptr<MasterConnection>> start(const OpenSshClient& ssh) {
    // The first client finds no socket, becomes the master and leaves it in the background.
    if (auto r = ssh.run({}, {"true"}); !r) return fail(std::move(r.error()).wrap("starting the master: "));
    std::unique_ptr<MasterConnection> master(new MasterConnection(ssh));
    // Without a live master every timed client would dial on its own and measure the wrong thing.
    if (auto r = ssh.run({"-O", "check"}, {}); !r) return fail(std::move(r.error()).wrap("no master connection: "));
    return master;
  }
  ~MasterConnection() {
    if (auto r = ssh_.run({"-O", "exit"}, {}); !r) fmt::print(stderr, "stopping the master: {}\n", r.error().message());
  }
  MasterConnection(const MasterConnection&) = delete;
  MasterConnection& operator=(const MasterConnection&) = delete;

 private:
  explicit MasterConnection(const OpenSshClient& ssh) : ssh_(ssh) {}
  const OpenSshClient& ssh_;
};

}  // namespace keldaro::bench

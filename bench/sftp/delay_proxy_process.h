#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/result.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace keldaro::bench {

// The sftp_delay_proxy program running as a child process in front of `targetPort`, so that its
// buffers never count in the bench's own memory figures. Stopped with the object.
class DelayProxyProcess {
 public:
  // `program` is the built sftp_delay_proxy.
  static Result<std::unique_ptr<DelayProxyProcess>> start(const std::filesystem::path& program, uint16_t targetPort,
                                                          double oneWayMs) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
    utils::UniqueFd readEnd(pipeFds[0]);
    std::vector<std::string> args{program.string(), std::to_string(targetPort), fmt::format("{}", oneWayMs)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::unique_ptr<DelayProxyProcess> proxy(new DelayProxyProcess);
    int rc = ::posix_spawn(&proxy->pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);  // the child's copy is the only writer left
    if (rc != 0) {
      proxy->pid_ = -1;
      return fail(fmt::format("cannot start {}: {}", program.string(), std::strerror(rc)));
    }
    // Its first line is the port; an early exit closes the pipe with nothing written.
    std::string line;
    char c;
    while (line.size() < 16) {
      ssize_t n = ::read(readEnd.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    int port = std::atoi(line.c_str());
    if (port <= 0 || port > 65535) return fail(fmt::format("{} did not report its port", program.string()));
    proxy->port_ = static_cast<uint16_t>(port);
    return proxy;
  }

  ~DelayProxyProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  DelayProxyProcess(const DelayProxyProcess&) = delete;
  DelayProxyProcess& operator=(const DelayProxyProcess&) = delete;

  uint16_t port() const { return port_; }

 private:
  DelayProxyProcess() = default;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace keldaro::bench

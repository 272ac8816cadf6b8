#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldaro::test {

// A child process with its standard output and error captured in files. Killed and reaped when
// destroyed, if still running.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;           // argv[0] is looked up on PATH
    std::filesystem::path workDir;           // empty: the test's own
    std::vector<std::string> extraEnv;       // "NAME=value", over the test's environment
  };
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status, or nullopt when it did not end within `timeout`. A death by signal is
  // reported as 128 + the signal number.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outPath_, errPath_;
};

// A network namespace of its own, with loopback up, for tests that use fixed ports or abstract
// sockets; removed with the object. Fails the test when it cannot be made (it needs root).
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // `argv` prefixed so that it runs inside the namespace.
  std::vector<std::string> wrap(std::vector<std::string> argv) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Runs `fn` on a thread of its own that has entered `ns`: sockets it creates (listeners, clients)
// live in that namespace and may then be used from any thread. Fails the test when entering fails.
void runInNamespace(const NetNamespace& ns, const std::function<void()>& fn);

// Runs `argv` to its end and returns its exit status (-1 when it could not start).
int runCommand(const std::vector<std::string>& argv);

// The processes of local account `user` whose command line starts with `program`: what a test's
// sshd runs for its commands, since that sshd is on this host.
std::vector<pid_t> processesOf(const std::string& user, std::string_view program);

// The path of a program built by this project (e.g. "Keldaro").
std::filesystem::path builtProgram(const std::string& name);

}  // namespace keldaro::test

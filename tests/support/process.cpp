/*
 * Starts programs for tests and looks after what they leave behind. ChildProcess spawns a program
 * with its output going to scratch files, and runCommand() wraps it for short commands.
 * NetNamespace uses runCommand() to create and delete a network namespace with the ip tool; wrap()
 * runs a program inside it, while runInNamespace() runs a function there. processesOf() finds
 * running processes through /proc.
 */
#include "support/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace keldaro::test {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id separates test programs running side by side, and the atomic counter separates
// files within one, even across threads.
std::filesystem::path scratchFile(const char* tag) {
  static std::atomic<int> counter{0};
  return std::filesystem::temp_directory_path() /
         ("keldaro-child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "." + tag);
}

}  // namespace

// Output goes to files, not pipes, so a child that prints a lot does not block when nobody reads
// it.
ChildProcess::ChildProcess(Options options) : outPath_(scratchFile("out")), errPath_(scratchFile("err")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());

  // A name the options set replaces the test's own: the first of two would win in the child.
  auto setByOptions = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& extra : options.extraEnv) {
      if (std::string_view(extra).substr(0, extra.find('=')) == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!setByOptions(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
  // envp and argv point into the strings' own buffers, so those strings must not change or move
  // before the spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The child must not inherit the test's blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp() returns the error number itself and does not report through errno.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << options.argv[0] << ": " << std::strerror(rc);
    return;
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  // Once status_ is set the child has been reaped and its id may belong to another process, so
  // neither this nor signal() may use it.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  std::filesystem::remove(outPath_, ec);
  std::filesystem::remove(errPath_, ec);
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls every 5 ms and remembers the status, because a child can be reaped just once; later calls
// return the stored value. A timeout of zero still checks once. Returns nullopt when the child is
// still running or was not started.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::out() const { return readFile(outPath_); }
std::string ChildProcess::err() const { return readFile(errPath_); }

// Gives -1 when the program cannot start or is still running after 30 s; in the latter case the
// destructor of child kills it.
int runCommand(const std::vector<std::string>& argv) {
  ChildProcess child({.argv = argv});
  if (!child.started()) return -1;
  auto st = child.wait(std::chrono::seconds(30));
  return st ? *st : -1;
}

NetNamespace::NetNamespace() {
  static std::atomic<int> counter{0};
  name_ = "keldaro-t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (runCommand({"ip", "netns", "add", name_}) != 0) {
    ADD_FAILURE() << "cannot create network namespace " << name_ << " (needs root and iproute2)";
    return;
  }
  if (runCommand({"ip", "-n", name_, "link", "set", "lo", "up"}) != 0) {
    ADD_FAILURE() << "cannot bring up loopback in " << name_;
    return;
  }
  ok_ = true;
}

NetNamespace::~NetNamespace() { runCommand({"ip", "netns", "del", name_}); }

std::vector<std::string> NetNamespace::wrap(std::vector<std::string> argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void runInNamespace(const NetNamespace& ns, const std::function<void()>& fn) {
  std::string failure;
  // setns() moves just the calling thread, so a separate one enters the namespace and the caller
  // stays where it was. An exception leaving fn would end the whole program. failure needs no
  // lock, as it is read after the join.
  std::thread worker([&] {
    std::string path = "/var/run/netns/" + ns.name();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot enter " + path + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  worker.join();
  if (!failure.empty()) ADD_FAILURE() << failure;
}

std::vector<pid_t> processesOf(const std::string& user, std::string_view program) {
  std::vector<pid_t> out;
  const struct passwd* account = ::getpwnam(user.c_str());
  if (!account) return out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    // A process may end between the listing and this call; it is then skipped like one of another
    // user.
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != account->pw_uid) continue;
    // cmdline begins with the program as it was invoked, and this is a prefix match:
    // "/usr/bin/foo" also finds "/usr/bin/foobar".
    if (readFile(entry.path() / "cmdline").starts_with(program)) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

std::filesystem::path builtProgram(const std::string& name) { return std::filesystem::path(KELDARO_BINARY_DIR) / name; }

}  // namespace keldaro::test

// The API server's resident memory while several clients read one large file at once through
// GET /api/v1/files/content, round after round, and what stays resident once they are done. The
// anchor is the file itself: the peak is reported per concurrent read in file sizes, so it tells
// how many copies of the file one answer holds at its worst. Needs root: the sshd fixture makes a
// throwaway account.
// Knobs (environment):
//   BENCH_MEM_MB        size of the file in MiB, below the route's 10 MiB limit (default 8)
//   BENCH_MEM_PARALLEL  clients reading at once (default 8)
//   BENCH_MEM_ROUNDS    rounds of parallel reads (default 5)
//   BENCH_MEM_MALLOC    "program": malloc set up as main() does it; "glibc": glibc's defaults
//                       (default program)
//   BENCH_MEM_SETTLE_MS wait after the last round before the settled figure (default 2000)
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/malloc_tuning.h"
#include "config/config.h"
#include "config/config_service.h"
#include "server/server.h"
#include "ssh/manager.h"
#include "support/api_server.h"
#include "support/process_counts.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "utils/json_text.h"
#include "utils/result.h"

extern char** environ;

namespace keldaro::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kToken = "bench-memory-token";

int envCount(const char* name, int fallback, int least = 1) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  int n = std::atoi(text);
  return n >= least ? n : fallback;
}

// Text a person would open in the editor, with what the answer must escape or replace on every
// line: quotes, a tab, HTML, Chinese, an emoji and one byte that is not UTF-8.
std::string fileText(size_t size) {
  std::string text;
  text.reserve(size + 128);
  for (int line = 0; text.size() < size; ++line) {
    text += fmt::format("{:06} \"配置\" key=value\t<b>&</b> \xf0\x9f\x98\x80 caf\xe9 lorem ipsum dolor sit amet\n",
                        line);
  }
  text.resize(size);
  return text;
}

// A curl process GETting `url` into `output`, started at once and waited for by finish().
class Reader {
 public:
  static Result<std::unique_ptr<Reader>> start(const std::string& url, const fs::path& output) {
    std::vector<std::string> args{kCurl, "-s", "-o", output.string(), "-w", "%{http_code}", "--max-time", "120",
                                  "-H", std::string("Authorization: Bearer ") + kToken, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::unique_ptr<Reader> r(new Reader);
    r->status_ = output.string() + ".status";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, r->status_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = ::posix_spawn(&r->pid_, kCurl, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(fmt::format("cannot start {}: {}", kCurl, std::strerror(rc)));
    return r;
  }
  // Waits for curl; fails unless it got a 200.
  Result<void> finish() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    std::ifstream in(status_);
    std::string code(std::istreambuf_iterator<char>(in), {});
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || code != "200") {
      return fail(fmt::format("curl ended with wait status {} and HTTP status {:?}", status, code));
    }
    return {};
  }
  ~Reader() {
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

 private:
  Reader() = default;
  pid_t pid_ = -1;
  std::string status_;
};

int failWith(const Error& error) {
  std::string text = error.message();
  for (const Error* e = error.cause(); e; e = e->cause()) {
    if (text.find(e->message()) == std::string::npos) text += ": " + e->message();
  }
  fmt::print(stderr, "memory bench failed: {}\n", text);
  return 1;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int run() {
  const size_t size = size_t(envCount("BENCH_MEM_MB", 8)) << 20;
  const int parallel = envCount("BENCH_MEM_PARALLEL", 8);
  const int rounds = envCount("BENCH_MEM_ROUNDS", 5);
  const char* mallocSetting = std::getenv("BENCH_MEM_MALLOC");
  const bool tuned = !mallocSetting || std::string_view(mallocSetting) != "glibc";
  const int settleMs = envCount("BENCH_MEM_SETTLE_MS", 2000, 0);
  if (tuned) app::keepLargeAllocationsOutOfTheHeap();

  spdlog::set_level(spdlog::level::warn);
  auto sshd = test::SshServer::start(test::SshServer::Options{.passwordAuth = false});
  if (!sshd) {
    fmt::print(stderr, "memory bench failed: sshd did not start\n");  // the fixture has said why
    return 1;
  }
  passwd* account = ::getpwnam(sshd->user().c_str());
  if (!account) return failWith(Error("no account " + sshd->user()));
  const fs::path big = sshd->homeDir() / "big.txt";
  const fs::path small = sshd->homeDir() / "small.txt";
  {
    std::string text = fileText(size);
    std::ofstream(big, std::ios::binary) << text;
    std::ofstream(small, std::ios::binary) << "hello\n";
  }
  if (::chown(big.c_str(), account->pw_uid, account->pw_gid) != 0 ||
      ::chown(small.c_str(), account->pw_uid, account->pw_gid) != 0) {
    return failWith(Error("cannot give the files to " + sshd->user()));
  }

  test::TempDir dir;
  test::ScopedChdir inDir(dir.path());  // the SSH manager keeps its known hosts under ./data
  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  cfg->auth.apiToken = kToken;
  cfg->ssh.keepAlive = false;
  auto api = test::ApiServer::start(cfg);
  if (!api) return failWith(api.error());
  auto session = (*api)->server().sshManager()->Connect(sshd->host(), sshd->port(), sshd->user(), "",
                                                        sshd->privateKeyPath().string(), "", "", "");
  if (!session) return failWith(std::move(session.error()).wrap("connect: "));
  auto url = [&](const fs::path& file) {
    return fmt::format("http://127.0.0.1:{}/api/v1/files/content?sessionId={}&path={}", (*api)->server().port(),
                       (*session)->ID, file.string());
  };

  // The route and the session's SFTP channel warmed up on a small file: what comes after is the
  // large reads' own.
  const fs::path out = dir.path() / "answer";
  for (int i = 0; i < 3; ++i) {
    auto r = Reader::start(url(small), out);
    if (!r) return failWith(r.error());
    if (auto f = (*r)->finish(); !f) return failWith(std::move(f.error()).wrap("small read: "));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto before = test::readResident();
  if (!before) return failWith(before.error());
  if (auto r = test::resetHighWater(); !r) return failWith(r.error());
  fmt::print("memory bench: {} MiB file, {} clients at once, {} rounds, malloc {}; {:.1f} MiB resident "
             "before\n",
             size >> 20, parallel, rounds, tuned ? "as the program sets it" : "glibc's defaults",
             before->rssKib / 1024.0);
  std::fflush(stdout);

  auto start = Clock::now();
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < parallel; ++i) {
      auto r = Reader::start(url(big), dir.path() / fmt::format("answer-{}", i));
      if (!r) return failWith(r.error());
      readers.push_back(std::move(*r));
    }
    for (auto& r : readers) {
      if (auto f = r->finish(); !f) return failWith(std::move(f.error()).wrap(fmt::format("round {}: ", round)));
    }
    auto now = test::readResident();
    if (!now) return failWith(now.error());
    fmt::print("  round {}: resident {:.1f} MiB, peak so far {:.1f} MiB\n", round, now->rssKib / 1024.0,
               now->hwmKib / 1024.0);
    std::fflush(stdout);
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();

  std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
  auto after = test::readResident();
  if (!after) return failWith(after.error());
  // Every answer must be the file's JSON text, byte for byte; checked after the figures, which the
  // check's own buffers would blur.
  auto want = utils::encodeJson(nlohmann::ordered_json{{"success", true}, {"data", readAll(big)}});
  if (!want) return failWith(want.error());
  for (int i = 0; i < parallel; ++i) {
    if (readAll(dir.path() / fmt::format("answer-{}", i)) != *want) {
      return failWith(Error(fmt::format("answer {} is not the file's JSON text", i)));
    }
  }
  const double fileMib = static_cast<double>(size) / (1 << 20);
  const double peakMib = (after->hwmKib - before->rssKib) / 1024.0;
  const double settledMib = (after->rssKib - before->rssKib) / 1024.0;
  fmt::print("\nresults ({} reads of {:.0f} MiB in {:.1f} s, answers {:.1f} MiB each):\n", parallel * rounds, fileMib,
             took, want->size() / double(1 << 20));
  fmt::print("  peak     {:7.1f} MiB above the {:.1f} MiB before: {:.2f} file sizes per concurrent read\n", peakMib,
             before->rssKib / 1024.0, peakMib / (fileMib * parallel));
  fmt::print("  settled  {:7.1f} MiB above it {} ms after the last read ({:.1f} MiB resident)\n", settledMib, settleMs,
             after->rssKib / 1024.0);
  return 0;
}

}  // namespace
}  // namespace keldaro::bench

int main() { return keldaro::bench::run(); }

#include "app/process_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app/log_writer.h"

namespace keldaro::app {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";
// How long an exit waits for queued lines before it gives up on a stuck disk.
constexpr auto kExitFlushTimeout = std::chrono::seconds(2);

// Formats on the logging thread and hands the line to the process's writer: no lock shared with
// other loggers but the writer's short one, and no I/O.
class QueuedSink final : public spdlog::sinks::sink {
 public:
  explicit QueuedSink(std::shared_ptr<LogWriter::Target> target) : target_(std::move(target)) {}

  void log(const spdlog::details::log_msg& msg) override {
    // A formatter caches the current second, so each thread keeps its own.
    thread_local spdlog::pattern_formatter formatter(kPattern, spdlog::pattern_time_type::local);
    spdlog::memory_buf_t out;
    formatter.format(msg, out);
    logWriter().append(target_, std::string(out.data(), out.size()));
  }
  void flush() override { (void)logWriter().flush(std::chrono::steady_clock::now() + kExitFlushTimeout); }
  // The pattern is the program's one, fixed above.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<LogWriter::Target> target_;
};

void install(spdlog::sink_ptr sink, bool flushEachLine) {
  auto logger = std::make_shared<spdlog::logger>("keldaro", std::move(sink));
  logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::info);
  if (flushEachLine) logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

void install(spdlog::sink_ptr sink) { install(std::move(sink), true); }

void installQueued(int fd, bool ownsFd, std::string name) {
  // Lines written to standard error by other code share the file: never truncate it.
  auto target = std::make_shared<LogWriter::Target>(fd, ownsFd, std::move(name), false);
  install(std::make_shared<QueuedSink>(std::move(target)), false);
}

}  // namespace

void logToStderr() { install(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

void logToStdout() {
  std::fflush(stdout);  // what was printed before goes first
  installQueued(STDOUT_FILENO, false, "standard output");
}

bool redirectStderr(int fd) { return ::dup2(fd, STDERR_FILENO) >= 0; }

bool logToFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    install(std::make_shared<spdlog::sinks::null_sink_mt>());
    return false;
  }
  redirectStderr(fd);
  installQueued(fd, true, file.string());
  return true;
}

void flushLog() {
  // Audit records share the writer: this writes them out too.
  (void)logWriter().flush(std::chrono::steady_clock::now() + kExitFlushTimeout);
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace keldaro::app

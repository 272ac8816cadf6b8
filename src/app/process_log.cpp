#include "app/process_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace keldaro::app {
namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

void install(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("keldaro", std::move(sink));
  logger->set_pattern(kPattern, spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

void logToStderr() { install(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

void logToStdout() { install(std::make_shared<spdlog::sinks::stdout_sink_mt>()); }

bool redirectStderr(int fd) { return ::dup2(fd, STDERR_FILENO) >= 0; }

bool logToFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    install(std::make_shared<spdlog::sinks::null_sink_mt>());
    return false;
  }
  std::shared_ptr<spdlog::sinks::basic_file_sink_mt> sink;
  try {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
  } catch (const spdlog::spdlog_ex&) {
    ::close(fd);
    install(std::make_shared<spdlog::sinks::null_sink_mt>());
    return false;
  }
  install(sink);
  redirectStderr(fd);
  ::close(fd);
  return true;
}

void flushLog() {
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace keldaro::app

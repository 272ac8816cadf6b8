/*
 * Appends one JSON line per finished request to the audit file. The middleware notes the arrival
 * time, runs the rest of the chain, then gathers the user, status and errors into an entry. The
 * log opens its file on the first entry, encodes on the calling thread and leaves the writing to
 * the shared writer, so a request does not wait here for its record to reach the file.
 */
#include "middleware/audit.h"

#include "utils/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "utils/duration_text.h"
#include "utils/json_text.h"
#include "utils/time_text.h"

namespace keldaro::middleware {
namespace {

namespace chr = std::chrono;

constexpr std::string_view kAnonymous = "anonymous";

[[nodiscard]] Result<std::string> encodeEntry(const AuditLogEntry& e) {
  nlohmann::ordered_json j;
  j["timestamp"] = e.timestamp;
  j["user"] = e.user;
  j["method"] = e.method;
  j["path"] = e.path;
  j["client_ip"] = e.clientIp;
  j["status"] = e.status;
  j["duration"] = e.duration;
  if (!e.error.empty()) j["error"] = e.error;
  return utils::encodeJson(j);
}

std::string userOf(const http::Context& ctx) {
  const std::any* v = ctx.value("user");
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The value must
  // be stored as exactly std::string: a string literal put under "user" would be logged as
  // "anonymous".
  const auto* user = v ? std::any_cast<std::string>(v) : nullptr;
  return user && !user->empty() ? *user : std::string(kAnonymous);
}

std::string errorText(const std::vector<std::string>& errors) {
  std::string out;
  // Numbers start at 1 and are padded to two digits: the errors "a" and "b" give "Error #01:
  // a\nError #02: b\n". With no errors the result is empty, and encodeEntry then omits the key.
  for (std::size_t i = 0; i < errors.size(); ++i) out += fmt::format("Error #{:02d}: {}\n", i + 1, errors[i]);
  return out;
}

}  // namespace

AuditLog::AuditLog(std::filesystem::path folder, app::LogWriter& writer) : folder_(std::move(folder)), writer_(writer) {}

// The file closes with the last queued record, since the writer holds it too; waiting for them
// here is for whoever reads the file next.
AuditLog::~AuditLog() { (void)writer_.flush(std::chrono::steady_clock::now() + std::chrono::seconds(2)); }

void AuditLog::ensureOpen() {
  // The early return after a failed open still counts as a completed call, so the open is not
  // tried again and file_ stays null.
  std::call_once(openOnce_, [this] {
    // A failure is not reported here: it shows as the open's error.
    (void)utils::makeDirectories(folder_, std::filesystem::perms(0755));
    auto path = folder_ / "audit.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      spdlog::error("Failed to open audit log file: open {}: {}", path.string(),
                    std::system_category().message(errno));
      return;
    }
    file_ = std::make_shared<app::LogWriter::Target>(fd, true, path.string(), true);
  });
}

void AuditLog::logEntry(const AuditLogEntry& entry) {
  ensureOpen();
  // Reading file_ without a lock is sound because call_once has returned, which makes the
  // assignment inside it visible to this thread.
  if (!file_) return;
  auto line = encodeEntry(entry);
  if (!line) {
    spdlog::error("Failed to marshal audit log entry: {}", line.error().message());
    return;
  }
  // The line feed is added before the hand-over so that record and terminator travel as one piece;
  // a separate append could let another thread's record slip between them.
  line->push_back('\n');
  writer_.append(file_, std::move(*line));
}

bool AuditLog::flush(std::chrono::steady_clock::time_point deadline) { return writer_.flush(deadline); }

http::Handler UserModeBoundary(AuditLog& log) {
  return [&log](http::Context& ctx) {
    // The wall clock supplies the timestamp and the steady clock the duration, so a clock
    // adjustment during the request cannot make the duration wrong or negative.
    auto arrived = chr::system_clock::now();
    auto start = chr::steady_clock::now();
    // The entry is built only after this returns, because inner layers set what it reads: Auth
    // stores "user", and the status and attached errors are not final earlier.
    ctx.next();
    auto elapsed = chr::duration_cast<chr::nanoseconds>(chr::steady_clock::now() - start);
    const auto& req = ctx.request();
    log.logEntry({
        .timestamp = utils::rfc3339(arrived, utils::localUtcOffset(arrived)),
        .user = userOf(ctx),
        .method = req.method,
        .path = req.path,  // decoded, as clients compare it
        .clientIp = req.remoteIp,
        // The clients expect 200 for a socket, not the 101 that answered the upgrade.
        .status = ctx.upgraded() ? 200 : ctx.status(),
        .duration = utils::durationText(elapsed),
        .error = errorText(ctx.errors()),
    });
  };
}

}  // namespace keldaro::middleware

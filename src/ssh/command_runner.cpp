/*
 * Runs a command on a registered session and shapes the outcome for the caller: standard output
 * alone, both streams with an exit, or a plain struct for MCP. The calls that take a limit fix a
 * deadline first, look up the client, then go through runOrReconnect, which tries the live
 * connection and turns to the registry for a new one only when that is gone. Trouble arrives on
 * two levels: as an error in the Result, or inside a RunOutcome as timedOut or failure, so callers
 * of runOrReconnect check both. The MCP path calls runCommand directly.
 */
#include "ssh/command_runner.h"

#include <spdlog/spdlog.h>

#include "ssh/errors.h"
#include "ssh/exit_status.h"
#include "ssh/run_command.h"
#include "utils/ascii_space.h"
#include "utils/duration_text.h"

namespace keldaro::ssh {
namespace {

Error commandFailed(const Error& cause, const std::string& err) {
  return Error::around(fmt::format("命令执行失败: {}, stderr: {}", cause.message(), err), cause);
}

// Saturates instead of overflowing: ExecuteCommand passes nanoseconds::max(), which exceeds the
// time left on the clock, so the deadline becomes time_point::max(), meaning no limit. A limit of
// 5 s gives now + 5 s.
Clock::time_point deadlineAfter(std::chrono::nanoseconds limit) {
  auto now = Clock::now();
  if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace

Result<RunOutcome> CommandRunner::runOrReconnect(const std::string& id, const std::shared_ptr<SSHClient>& client,
                                                 const std::string& command, std::string_view input,
                                                 Clock::time_point deadline) {
  uint64_t gen = 0;
  std::shared_ptr<Connection> connection = client->liveConnection(&gen);
  if (!connection) {
    spdlog::info("检测到底层连接断开 (SessionID: {})，尝试自动重连...", id);
  } else {
    // A command's own limit covers the open; the connection's operation timeout bounds it anyway.
    auto outcome = runCommand(*connection, command, input,
                              std::min(deadline, Clock::now() + connection->operationTimeout()), deadline);
    // Returned even when it timed out or carries a failure: the command is not run a second time
    // for those, and the callers sort them out.
    if (outcome) return outcome;
    // Other errors, such as a refused channel on a healthy connection, would not be cured by a
    // reconnect.
    if (!isUnderlyingConnError(&outcome.error())) {
      return fail(Error::around("创建 SSH 会话失败: " + outcome.error().message(), std::move(outcome.error())));
    }
    spdlog::info("检测到底层连接断开 (SessionID: {}): {}，尝试自动重连...", id, outcome.error().message());
  }
  // Named by the generation seen failing: when the watcher or another command has already
  // replaced it, the new connection serves this command too.
  auto reconnected = sessions_.reconnectFrom(id, gen);
  if (!reconnected) {
    // A session that cannot come back goes; one already gone needs nothing more.
    if (!IsReconnectInProgress(reconnected.error())) (void)sessions_.Disconnect(id);
    return fail(fmt::format("SSH 连接已断开且自动重连失败: {}，请手动重新连接", reconnected.error().message()),
                ErrorKind::ConnectionGone);
  }
  std::shared_ptr<Connection> fresh = std::move(*reconnected);
  // The deadline is still the one fixed at the start, so time spent reconnecting counts against
  // the command's limit.
  auto outcome = runCommand(*fresh, command, input, Clock::now() + fresh->operationTimeout(), deadline);
  if (!outcome) return fail(Error::around("重连成功但创建会话失败: " + outcome.error().message(), std::move(outcome.error())));
  return outcome;
}

Result<std::string> CommandRunner::ExecuteCommand(const std::string& id, const std::string& command) {
  return ExecuteCommandWithTimeout(id, command, std::chrono::nanoseconds::max());
}

Result<std::string> CommandRunner::ExecuteCommandWithTimeout(const std::string& id, const std::string& command,
                                                          std::chrono::nanoseconds limit, std::string* partialOutput) {
  const auto deadline = deadlineAfter(limit);
  auto client = sessions_.GetClient(id);
  if (!client) return fail("会话不存在", ErrorKind::NotFound);
  auto run = runOrReconnect(id, client, command, "", deadline);
  if (!run) {
    // A time-out may also come from the connection's operation timeout. With a limit of 60 s and
    // an operation timeout of 10 s, an open given up after 10 s is before the deadline, so its own
    // error is passed on rather than blamed on the limit.
    if (run.error().is(ErrorKind::Timeout) && Clock::now() >= deadline) {
      return fail(fmt::format("命令执行超时(>{}): {}", utils::durationText(limit), run.error().message()),
                  ErrorKind::Timeout);
    }
    return fail(std::move(run.error()));
  }
  RunOutcome& outcome = *run;
  if (outcome.timedOut) {
    // The only place that writes partialOutput; on other errors it keeps what the caller had in
    // it.
    if (partialOutput) *partialOutput = outcome.out;
    return fail(fmt::format("命令执行超时(>{}): {}", utils::durationText(limit), utils::trimAsciiSpace(outcome.err)), ErrorKind::Timeout);
  }
  if (auto failure = runFailure(outcome)) return fail(commandFailed(*failure, outcome.err));
  return std::move(outcome.out);
}

Result<CommandResult> CommandRunner::ExecuteWithInput(const std::string& id, const std::string& command,
                                                   std::string_view input, std::chrono::nanoseconds limit) {
  const auto deadline = deadlineAfter(limit);
  auto client = sessions_.GetClient(id);
  if (!client) return fail("会话不存在", ErrorKind::NotFound);
  auto run = runOrReconnect(id, client, command, input, deadline);
  if (!run) return fail(std::move(run.error()));
  RunOutcome& outcome = *run;
  if (outcome.timedOut) {
    return fail(fmt::format("命令执行超时(>{}): {}", utils::durationText(limit), utils::trimAsciiSpace(outcome.err)), ErrorKind::Timeout);
  }
  // Only a broken run fails here; a non-zero exit goes on into the result, unlike in
  // ExecuteCommandWithTimeout, where runFailure decides.
  if (outcome.failure) return fail(commandFailed(*outcome.failure, outcome.err));
  CommandResult result;
  result.out = std::move(outcome.out);
  result.err = std::move(outcome.err);
  result.exit = outcome.exit.value_or(ExitInfo{});
  result.exitCode = exitCode(result.exit);
  return result;
}

// An exitCode of -1 has two readings: with error set, the command could not be run; without it,
// the run broke off or reported no exit.
McpCommandResult CommandRunner::ExecuteCommandMCP(const std::string& id, const std::string& command) {
  McpCommandResult result;
  auto client = sessions_.GetClient(id);
  if (!client) {
    result.error = Error("session not found", ErrorKind::NotFound);
    return result;
  }
  auto connection = client->Client();
  if (!connection) {  // being removed
    result.error = Error("session not connected", ErrorKind::ConnectionGone);
    return result;
  }
  auto run = runCommand(*connection, command, "", Clock::now() + connection->operationTimeout());
  if (!run) {
    result.error = std::move(run.error());
    return result;
  }
  RunOutcome& outcome = *run;
  result.out = std::move(outcome.out);
  result.err = std::move(outcome.err);
  // A broken run is no error here: the exit code says it.
  result.exitCode = outcome.exit && !outcome.failure ? exitCode(*outcome.exit) : -1;
  return result;
}

}  // namespace keldaro::ssh

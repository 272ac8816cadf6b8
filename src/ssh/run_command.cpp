#include "ssh/run_command.h"

#include "ssh/exit_status.h"
#include "utils/ascii_space.h"
#include "utils/thread.h"

namespace keldaro::ssh {

namespace {

// Input up to this size travels with the exec in one operation; more is fed by a thread of its
// own, since the command may need to print before it reads on.
constexpr size_t kInputWithExec = 64 * 1024;

}  // namespace

Result<RunOutcome> runCommand(Connection& connection, const std::string& command, std::string_view input,
                              Clock::time_point openDeadline, Clock::time_point deadline) {
  RunOutcome outcome;
  const bool feedApart = input.size() > kInputWithExec;
  Connection::ExecStep failedAt = Connection::ExecStep::Open;
  auto started = connection.execSession(command, feedApart ? std::nullopt : std::optional(input), openDeadline,
                                        &failedAt);
  if (!started) {
    if (failedAt == Connection::ExecStep::Open) return fail(std::move(started.error()));
    outcome.failure = std::move(started.error());
    return outcome;
  }
  Channel& channel = **started;
  std::thread feeder;
  std::optional<Error> feedError;
  auto feed = [&] {
    if (auto r = channel.write(input); !r) feedError = std::move(r.error());
    if (auto r = channel.sendEof(); !r && !feedError) feedError = std::move(r.error());
  };
  if (feedApart) {
    auto thread = utils::startThread("ssh-stdin", feed);
    if (!thread) {
      outcome.failure = std::move(thread.error());
      channel.close();
      return outcome;
    }
    feeder = std::move(*thread);
  }
  while (true) {
    auto chunk = channel.readAny(deadline);
    if (!chunk) {
      if (chunk.error().is(ErrorKind::Timeout)) {
        outcome.timedOut = true;
      } else {
        outcome.failure = std::move(chunk.error());
      }
      break;
    }
    if (chunk->ended) break;
    (chunk->stream == Stream::Stdout ? outcome.out : outcome.err) += chunk->data;
  }
  if (!outcome.timedOut && !outcome.failure) {
    auto exit = channel.wait(deadline);
    if (exit) {
      outcome.exit = *exit;
    } else if (exit.error().is(ErrorKind::Timeout)) {
      outcome.timedOut = true;
    } else {
      outcome.failure = std::move(exit.error());
    }
  }
  // Closing first also unblocks a writer waiting for room.
  channel.close();
  if (feeder.joinable()) feeder.join();
  return outcome;
}

std::optional<Error> runFailure(const RunOutcome& outcome) {
  if (outcome.failure) return outcome.failure;
  if (!outcome.exit) return Error("wait: remote command exited without exit status or exit signal");
  if (exitedCleanly(*outcome.exit)) return std::nullopt;
  return Error(exitFailureText(*outcome.exit));
}

std::string probeHomeDir(Connection& connection) {
  const auto deadline = Clock::now() + connection.operationTimeout();
  auto outcome = runCommand(connection, "echo $HOME", "", deadline, deadline);
  if (!outcome || outcome->timedOut) return ".";
  return std::string(utils::trimAsciiSpace(outcome->out));
}

}  // namespace keldaro::ssh

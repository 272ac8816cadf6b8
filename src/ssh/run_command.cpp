#include "ssh/run_command.h"

#include "ssh/exit_status.h"
#include "utils/ascii_space.h"
#include "utils/thread.h"

namespace keldaro::ssh {

RunOutcome runOnChannel(Channel& channel, const std::string& command, std::string_view input,
                        Clock::time_point deadline) {
  RunOutcome outcome;
  if (auto r = channel.exec(command); !r) {
    outcome.failure = std::move(r.error());
    return outcome;
  }
  // Input goes on a thread of its own when it may not fit the window: the command may need to
  // print before it reads on.
  std::thread feeder;
  std::optional<Error> feedError;
  auto feed = [&] {
    if (!input.empty()) {
      if (auto r = channel.write(input); !r) feedError = std::move(r.error());
    }
    if (auto r = channel.sendEof(); !r && !feedError) feedError = std::move(r.error());
  };
  if (input.size() > 64 * 1024) {
    auto started = utils::startThread("ssh-stdin", feed);
    if (!started) {
      outcome.failure = std::move(started.error());
      return outcome;
    }
    feeder = std::move(*started);
  } else {
    feed();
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
  if (feeder.joinable()) {
    if (outcome.timedOut || outcome.failure) channel.close();  // unblocks a writer waiting for room
    feeder.join();
  }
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
  auto channel = connection.openSession(deadline);
  if (!channel) return ".";
  auto outcome = runOnChannel(**channel, "echo $HOME", "", deadline);
  (*channel)->close();
  if (outcome.timedOut) return ".";
  return std::string(utils::trimAsciiSpace(outcome.out));
}

}  // namespace keldaro::ssh

#include <chrono>

#include "ssh/exit_status.h"
#include "ssh/manager.h"
#include "ssh/run_command.h"

namespace keldaro::ssh {

McpCommandResult SSHManager::ExecuteCommandMCP(const std::string& id, const std::string& command) {
  McpCommandResult result;
  auto client = GetClient(id);
  if (!client) {
    result.error = Error("session not found", ErrorKind::NotFound);
    return result;
  }
  auto connection = client->Client();
  if (!connection) {  // being removed
    result.error = Error("session not connected", ErrorKind::ConnectionGone);
    return result;
  }
  auto channel = connection->openSession();
  if (!channel) {
    result.error = std::move(channel.error());
    return result;
  }
  RunOutcome outcome = runOnChannel(**channel, command, "");
  (*channel)->close();
  result.out = std::move(outcome.out);
  result.err = std::move(outcome.err);
  // A broken run is no error here: the exit code says it.
  result.exitCode = outcome.exit && !outcome.failure ? exitCode(*outcome.exit) : -1;
  return result;
}

std::vector<SessionRecord> SSHManager::ListSessions() const {
  std::shared_lock lock(*mutex_);
  std::vector<SessionRecord> out;
  out.reserve(clients_.size());
  for (const auto& [id, c] : clients_) {
    out.push_back(SessionRecord{
        .id = c->ID,
        .host = c->Host,
        .port = c->Port,
        .username = c->Username,
        .connectedAt = std::chrono::duration_cast<std::chrono::seconds>(c->connectedAt_.time_since_epoch()).count(),
        .homeDir = c->homeDir_,
    });
  }
  return out;
}

}  // namespace keldaro::ssh

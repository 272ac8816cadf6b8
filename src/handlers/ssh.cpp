/*
 * Answers the login, SSH session, command, file transfer and terminal routes. A handler that takes
 * input decodes its body through a field table or reads an id from the path or query, refuses bad
 * input with 400, then calls the SSH manager, the history or the transfer jobs and wraps the
 * result in a JSON envelope. The session id that ConnectSSH hands out is what later requests pass
 * back to reach the same connection. ConnectSSH also files the login in the history, and
 * GetSessions reads that history to put aliases on live sessions. The handlers themselves keep no
 * state between requests.
 */
#include "handlers/ssh.h"

#include "handlers/envelope.h"

#include <ctime>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/bridges.h"
#include "http/json_binding.h"
#include "http/websocket.h"
#include "http/origin.h"
#include "ssh/errors.h"
#include "files/upload.h"
#include "ssh/manager.h"
#include "storage/ssh_history.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

// Only host, port and username are demanded. The credentials stay optional because a login may use
// a password, a key or both; authType later tells the cases apart by which members are filled.
const auto kConnectFields = http::JsonFields<ssh::ConnectRequest>{
    http::field("host", &ssh::ConnectRequest::Host, http::Required),
    http::field("port", &ssh::ConnectRequest::Port, http::Required),
    http::field("username", &ssh::ConnectRequest::Username, http::Required),
    http::field("password", &ssh::ConnectRequest::Password),
    http::field("keyFile", &ssh::ConnectRequest::KeyFile),
    http::field("keyContent", &ssh::ConnectRequest::KeyContent),
    http::field("passphrase", &ssh::ConnectRequest::Passphrase),
    http::field("alias", &ssh::ConnectRequest::Alias),
};

// Both keys are optional, and the defaults here stand for a key the body leaves out.
struct HistoryUpdate {
  std::string alias;
  bool autoConnect = false;
};
const auto kHistoryUpdateFields = http::JsonFields<HistoryUpdate>{
    http::field("alias", &HistoryUpdate::alias),
    http::field("auto_connect", &HistoryUpdate::autoConnect),
};

struct CommandRequest {
  std::string sessionId;
  std::string command;
};
const auto kCommandFields = http::JsonFields<CommandRequest>{
    http::field("sessionId", &CommandRequest::sessionId, http::Required),
    http::field("command", &CommandRequest::command, http::Required),
};

// Classifies by which members are non-empty: a key file or key text together with a password gives
// "key_password", a key alone "key", and anything else, even no credential at all, "password". The
// passphrase does not count, so KeyContent plus Passphrase is still "key".
std::string authType(const ssh::ConnectRequest& r) {
  bool key = !r.KeyFile.empty() || !r.KeyContent.empty();
  if (key && !r.Password.empty()) return "key_password";
  return key ? "key" : "password";
}

// "2026-12-19 05:12:23" in local time.
std::string localDateTime(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own tm, whereas localtime would share one static buffer between
  // threads.
  localtime_r(&s, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

void Login(http::Context& ctx, const config::Config& config) {
  ctx.json(200, ordered_json{{"success", true}, {"message", "login ok"}, {"token", config.auth.apiToken}});
}

void Logout(http::Context& ctx) { ctx.json(200, ordered_json{{"success", true}, {"message", "logout ok"}}); }

// Connects first and files the history entry only on success, so a failed login leaves no entry
// behind.
void ConnectSSH(http::Context& ctx, ssh::SSHManager& manager, storage::Storage& history) {
  ssh::ConnectRequest req;
  if (auto bound = http::bindJson(ctx.body(), req, kConnectFields); !bound) {
    return answerFailure(ctx, 400, "bad request: " + bound.error().message());
  }
  // The field table checks no range, so it is done here before any dialling: 0, -1 and 65536 are
  // turned away, 1 and 65535 pass.
  if (req.Port < 1 || req.Port > 65535) return answerFailure(ctx, 400, "bad request: field \"port\" must be 1 to 65535");
  auto client = manager.Connect(req.Host, req.Port, req.Username, req.Password, req.KeyFile, req.KeyContent,
                               req.Passphrase, req.Alias);
  if (!client) return answerFailure(ctx, 500, "connect failed: " + client.error().message());
  // The entry is built from the request, which holds the credentials, while the answer below is
  // built from the connected client.
  storage::SSHHistoryItem item;
  item.host = req.Host;
  item.port = req.Port;
  item.username = req.Username;
  item.authType = authType(req);
  item.password = req.Password;
  item.keyPath = req.KeyFile;
  item.keyContent = req.KeyContent;
  item.passphrase = req.Passphrase;
  item.alias = req.Alias;
  (void)history.AddHistory(std::move(item));  // the connection stands either way
  const auto& c = **client;
  ctx.json(200, ordered_json{{"success", true},
                             {"message", "connected"},
                             {"data", {{"sessionId", c.SessionID}, {"host", c.Host}, {"port", c.Port}, {"username", c.Username}}}});
}

void GetHistory(http::Context& ctx, const storage::Storage& history) {
  // Starting from array() makes an empty history answer [], where a default-constructed value
  // would answer null.
  ordered_json data = ordered_json::array();
  for (const auto& item : history.GetHistory()) data.push_back(storage::toJson(item));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void UpdateHistory(http::Context& ctx, storage::Storage& history) {
  std::string id(ctx.param("id"));
  if (id.empty()) return answerFailure(ctx, 400, "id required");
  HistoryUpdate req;
  if (auto bound = http::bindJson(ctx.body(), req, kHistoryUpdateFields); !bound) {
    return answerFailure(ctx, 400, "bad request: " + bound.error().message());
  }
  // Both values are passed on each time, so a body of {"alias": "web"} also sends autoConnect as
  // false; a client that wants to keep it on must send it again.
  if (auto r = history.UpdateHistoryMeta(id, req.alias, req.autoConnect); !r) {
    return answerFailure(ctx, 500, "update failed: " + r.error().message());
  }
  ctx.json(200, ordered_json{{"success", true}});
}

void DeleteHistory(http::Context& ctx, storage::Storage& history) {
  std::string id(ctx.param("id"));
  if (id.empty()) return answerFailure(ctx, 400, "id required");
  if (auto r = history.DeleteHistory(id); !r) {
    return answerFailure(ctx, 500, "delete failed: " + r.error().message());
  }
  ctx.json(200, ordered_json{{"success", true}, {"message", "deleted"}});
}

void GetSessions(http::Context& ctx, const ssh::SSHManager& manager, const storage::Storage& history) {
  auto sessions = manager.GetAllSessions();
  std::map<std::string, std::string> aliases;
  for (const auto& item : history.GetHistory()) {
    // Keyed by host, port and user, as in "box:22:root". Entries without an alias are skipped so
    // that they cannot blank a named one; when several named entries share a key, the last one in
    // history order wins.
    if (!item.alias.empty()) aliases[fmt::format("{}:{}:{}", item.host, item.port, item.username)] = item.alias;
  }
  ordered_json data;  // null when there is no session
  for (const auto& s : sessions) {
    // This key must be formatted exactly like the one above, or no session would find its alias.
    auto alias = aliases.find(fmt::format("{}:{}:{}", s->Host, s->Port, s->Username));
    // push_back turns the null value into an array at the first session.
    data.push_back(ordered_json{{"sessionId", s->ID},
                                {"host", s->Host},
                                {"port", s->Port},
                                {"username", s->Username},
                                {"alias", alias == aliases.end() ? "" : alias->second},
                                {"connectedAt", localDateTime(s->ConnectedAt())}});
  }
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void DisconnectSSH(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id(ctx.param("id"));
  if (id.empty()) return answerFailure(ctx, 400, "session id required");
  if (auto r = manager.Disconnect(id); !r) {
    return answerFailure(ctx, 500, "disconnect failed: " + r.error().message());
  }
  ctx.json(200, ordered_json{{"success", true}, {"message", "disconnected"}});
}

// Any failure the manager reports answers 500 with its text; only a body that does not bind
// answers 400, and without the binder's cause.
void ExecuteCommand(http::Context& ctx, ssh::SSHManager& manager) {
  CommandRequest req;
  if (!http::bindJson(ctx.body(), req, kCommandFields)) return answerFailure(ctx, 400, "bad request");
  auto out = manager.ExecuteCommand(req.sessionId, req.command);
  if (!out) return answerFailure(ctx, 500, "exec failed: " + out.error().message());
  ctx.json(200, ordered_json{{"success", true}, {"data", *out}});
}

// Probes the session and, if the probe fails, makes one attempt to reconnect. The cases run from
// mildest to worst, and each early return leaves the session in place; it is dropped only when the
// attempt fails for a reason other than a reconnect already running.
void CheckHealth(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "sessionId required");
  auto answer = [&](bool success, bool healthy, bool reconnected, const char* message) {
    ctx.json(200, ordered_json{{"success", success}, {"healthy", healthy}, {"reconnected", reconnected}, {"message", message}});
  };
  // Read before the probe, so it names the probed generation or an older one: if the watcher has
  // meanwhile put a live connection in place, the reconnect below takes it instead of dialling.
  auto client = manager.GetClient(id);
  // Without a client the generation is taken as 0, and the probe below is still made and decides
  // the answer.
  const uint64_t probed = client ? client->connGen() : 0;
  auto health = manager.CheckHealth(id);
  if (health) return answer(true, true, false, "连接正常");
  // A reconnect under way is answered as healthy and returns before TryReconnect and Disconnect,
  // which would otherwise act on a session that is being restored.
  if (ssh::IsReconnectInProgress(health.error())) return answer(true, true, false, "连接正在恢复");
  // A refused channel is taken as a sign that the connection itself still works. Without this case
  // a host that is merely busy would go on to the reconnect below and could lose its session.
  if (health.error().is(ErrorKind::ChannelRefused)) return answer(true, true, false, "连接正常（会话探测繁忙）");
  auto reconnect = manager.TryReconnect(id, probed);
  if (reconnect) return answer(true, true, true, "连接已自动恢复");
  // Tested a second time because another reconnect may have begun between the probe and this
  // attempt.
  if (ssh::IsReconnectInProgress(reconnect.error())) return answer(true, true, false, "连接正在恢复");
  (void)manager.Disconnect(id);
  // "error" holds why the reconnect failed, "originalError" what the probe found before it.
  ctx.json(200, ordered_json{{"success", false},
                             {"healthy", false},
                             {"reconnected", false},
                             {"message", "连接已断开且自动重连失败，请手动重新连接"},
                             {"error", reconnect.error().message()},
                             {"originalError", health.error().message()}});
}

// Serves two request shapes: host to host, copied while the request waits, and session to local
// path, started as a background task whose id is the answer.
void TransferFile(http::Context& ctx, ssh::SSHManager& manager, transfer::TransferJobs& jobs) {
  struct TransferFileRequest {
    std::string sourceSessionId, sourcePath, destSessionId, destPath;
    std::string sessionId, direction, localPath, remotePath;
  };
  using R = TransferFileRequest;
  // Built once, on the first call. No field is Required because each shape leaves out the other's
  // keys; the checks below choose the shape.
  static const auto kFields = http::JsonFields<R>{
      http::field("sourceSessionId", &R::sourceSessionId), http::field("sourcePath", &R::sourcePath),
      http::field("destSessionId", &R::destSessionId),     http::field("destPath", &R::destPath),
      http::field("sessionId", &R::sessionId),             http::field("direction", &R::direction),
      http::field("localPath", &R::localPath),             http::field("remotePath", &R::remotePath),
  };
  R req;
  if (!http::bindJson(ctx.body(), req, kFields)) return answerFailure(ctx, 400, "bad request");
  // Both ids together select the host to host copy, even if sessionId is filled too. With only one
  // of them the request falls through and is judged as a session transfer.
  if (!req.sourceSessionId.empty() && !req.destSessionId.empty()) {
    auto copied = files::Transfer(manager, req.sourceSessionId, req.sourcePath, req.destSessionId, req.destPath);
    if (!copied) {
      // A copy of a file onto itself is the caller's to fix; the file is left as it was.
      int status = copied.error().is(ErrorKind::InvalidArgument) ? 400 : 500;
      return answerFailure(ctx, status, "transfer failed: " + copied.error().message());
    }
    return ctx.json(200, nlohmann::ordered_json{{"success", true}, {"message", "transferred"}});
  }
  if (req.sessionId.empty() || req.direction.empty()) return answerFailure(ctx, 400, "invalid params");
  // Anything but the two directions would otherwise be taken as a download over the local path.
  if (req.direction != "upload" && req.direction != "download") return answerFailure(ctx, 400, "无效的传输方向");
  // The strings can be moved because req is not read again. Success here means only that the task
  // was started.
  auto id = jobs.startSessionTransfer(std::move(req.sessionId), std::move(req.direction), std::move(req.localPath),
                                      std::move(req.remotePath));
  if (!id) return answerFailure(ctx, 500, id.error().message());
  ctx.json(200, nlohmann::ordered_json{{"success", true}, {"data", {{"taskId", *id}}}});
}

// Until the upgrade, errors are ordinary JSON answers. After it the HTTP reply is spent, so a
// bridge failure is written to the socket as text before the socket is closed.
void WebSocketSSH(http::Context& ctx, ssh::SSHManager& manager, const std::vector<int>& trustedPorts) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "sessionId required");
  http::WebSocketOptions options;
  options.readLimit = std::size_t{4} << 20;  // far above any paste; a larger message closes with 1009
  // The list is captured by reference, so this callback must not be called after the caller's list
  // is gone.
  options.checkOrigin = [&trustedPorts](std::string_view origin) {
    return origin.empty() || http::isTrustedLocalOrigin(origin, trustedPorts);
  };
  auto ws = ctx.upgradeWebSocket(options);
  if (!ws) return;  // the upgrade step has answered
  // The one route that returns while its socket lives on: a running terminal belongs to its
  // bridge, which holds no thread and closes the socket when the terminal ends.
  if (auto r = bridge::HandleWebSocket(manager, id, *ws, ""); !r) {
    (void)(*ws)->writeText("error: " + r.error().message());
    (*ws)->closeNow();
  }
}

}  // namespace keldaro::handlers

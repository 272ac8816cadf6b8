/*
 * Starts background transfers between a session and the local disk, or between two sessions. Both
 * handlers check the request and look up the sessions first, so those errors come back as HTTP
 * statuses, then start a job and answer with its task id through answerTask. What happens
 * afterwards is visible only through that task.
 */
#include "handlers/transfer_jobs.h"

#include <string>

#include <nlohmann/json.hpp>

#include "handlers/envelope.h"
#include "http/json_binding.h"
#include "ssh/manager.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

struct LocalRequest {
  std::string sessionId;
  std::string direction;
  std::string localPath;
  std::string remotePath;
  bool resume = false;
};
// Nothing is Required, so a body without sessionId still binds and goes on to the session lookup
// with an empty id.
const auto kLocalFields = http::JsonFields<LocalRequest>{
    http::field("sessionId", &LocalRequest::sessionId),
    http::field("direction", &LocalRequest::direction),
    http::field("localPath", &LocalRequest::localPath),
    http::field("remotePath", &LocalRequest::remotePath),
    http::field("resume", &LocalRequest::resume),
};

const auto kRemoteFields = http::JsonFields<transfer::RemoteTransfer>{
    http::field("srcSessionId", &transfer::RemoteTransfer::srcSessionId),
    http::field("srcPath", &transfer::RemoteTransfer::srcPath),
    http::field("dstSessionId", &transfer::RemoteTransfer::dstSessionId),
    http::field("dstPath", &transfer::RemoteTransfer::dstPath),
};

void answerTask(http::Context& ctx, const Result<std::string>& id) {
  if (!id) return answerFailure(ctx, 500, id.error().message());
  // The double braces make "data" an object holding taskId; with a single pair the JSON library
  // would build a two-element array.
  ctx.json(200, ordered_json{{"success", true}, {"data", {{"taskId", *id}}}});
}

}  // namespace

void TransferFileLocal(http::Context& ctx, ssh::SSHManager& manager, transfer::TransferJobs& jobs) {
  LocalRequest req;
  if (!http::bindJson(ctx.body(), req, kLocalFields)) return answerFailure(ctx, 400, "参数错误");
  auto client = manager.GetClient(req.sessionId);
  if (!client) return answerFailure(ctx, 404, "会话不存在");
  // The SFTP client is obtained before the job starts, so a host that offers none answers 500 here
  // instead of producing a failed task. It is then moved into the job.
  auto sftp = client->GetSftpClient();
  if (!sftp) return answerFailure(ctx, 500, "SFTP不可用: " + sftp.error().message());
  answerTask(ctx, jobs.startLocal({.direction = std::move(req.direction),
                                   .localPath = std::move(req.localPath),
                                   .remotePath = std::move(req.remotePath),
                                   .resume = req.resume},
                                  std::move(*sftp)));
}

void TransferRemote(http::Context& ctx, ssh::SSHManager& manager, transfer::TransferJobs& jobs) {
  transfer::RemoteTransfer req;
  if (auto bound = http::bindJson(ctx.body(), req, kRemoteFields); !bound) {
    return answerFailure(ctx, 400, "参数错误: " + bound.error().message());
  }
  // Since no key is Required, a missing key and an empty string both end up here with the same
  // message.
  if (req.srcSessionId.empty() || req.srcPath.empty() || req.dstSessionId.empty() || req.dstPath.empty()) {
    return answerFailure(ctx, 400, "源/目标会话与路径均不能为空");
  }
  if (req.srcSessionId == req.dstSessionId) return answerFailure(ctx, 400, "源和目标不能是同一会话");
  // The clients found here are only tested, not kept: the job receives the ids alone.
  if (!manager.GetClient(req.srcSessionId)) return answerFailure(ctx, 404, "源会话不存在");
  if (!manager.GetClient(req.dstSessionId)) return answerFailure(ctx, 404, "目标会话不存在");
  answerTask(ctx, jobs.startRemote(std::move(req)));
}

}  // namespace keldaro::handlers

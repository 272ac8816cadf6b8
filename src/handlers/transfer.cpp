/*
 * Reports and cancels transfer tasks kept in the registry, which is the only state the two
 * handlers share. The client follows a task by the id it was given when the transfer started.
 */
#include "handlers/transfer.h"

#include <string>

#include <nlohmann/json.hpp>

#include "handlers/envelope.h"
#include "http/json_binding.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

constexpr char kNoSuchTask[] = "任务不存在";

struct CancelRequest {
  std::string taskId;
};
const auto kCancelFields = http::JsonFields<CancelRequest>{
    http::field("taskId", &CancelRequest::taskId, http::Required),
};

}  // namespace

void GetTransferStatus(http::Context& ctx, transfer::TransferRegistry& registry) {
  std::string id = ctx.queryOr("id", "");
  // "id" wins when both are given; "taskId" is read only if "id" is missing or empty.
  if (id.empty()) id = ctx.queryOr("taskId", "");
  if (!id.empty()) {
    auto task = registry.get(id);
    if (!task) return answerFailure(ctx, 404, kNoSuchTask);
    return ctx.json(200, ordered_json{{"success", true}, {"data", transfer::toJson(*task)}});
  }
  auto data = ordered_json::array();
  for (const auto& task : registry.list()) data.push_back(transfer::toJson(task));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void CancelTransfer(http::Context& ctx, transfer::TransferRegistry& registry) {
  CancelRequest req;
  if (!http::bindJson(ctx.body(), req, kCancelFields)) return answerFailure(ctx, 400, "参数错误");
  // Only NotFound is singled out, so a task that had already ended gets the same success answer as
  // one cancelled now.
  if (registry.cancel(req.taskId) == transfer::CancelOutcome::NotFound) return answerFailure(ctx, 404, kNoSuchTask);
  ctx.json(200, ordered_json{{"success", true}, {"message", "任务已取消"}});
}

}  // namespace keldaro::handlers

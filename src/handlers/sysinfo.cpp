/*
 * Answers the two system routes by passing the session id from the query to the system functions
 * and wrapping what they return.
 */
#include "handlers/sysinfo.h"

#include "handlers/envelope.h"

#include <nlohmann/json.hpp>

#include "system/info.h"
#include "system/stats.h"

namespace keldaro::handlers {

using nlohmann::ordered_json;

void GetSystemInfo(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "sessionId required");
  // This call yields plain data with no error to test, so once the id is given the answer is 200;
  // GetSystemStats has a failure branch instead.
  auto data = system::systemInfo(manager, id);
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void GetSystemStats(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "sessionId required");
  auto stats = system::systemStats(manager, id);
  if (!stats) return answerFailure(ctx, 500, stats.error().message());
  ctx.json(200, ordered_json{{"success", true}, {"data", system::statsResponse(*stats)}});
}

}  // namespace keldaro::handlers

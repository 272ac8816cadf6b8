/*
 * Builds the JSON bodies the handlers answer with; ordered_json keeps insertion order, so
 * "success" is written ahead of "message" or "data", and failures take their status from the
 * caller.
 */
#include "handlers/envelope.h"

namespace keldaro::handlers {

void answerFailure(http::Context& ctx, int status, const std::string& message) {
  ctx.json(status, nlohmann::ordered_json{{"success", false}, {"message", message}});
}

void answerDone(http::Context& ctx, std::string_view message) {
  ctx.json(200, nlohmann::ordered_json{{"success", true}, {"message", message}});
}

void answerData(http::Context& ctx, nlohmann::ordered_json data) {
  ctx.json(200, nlohmann::ordered_json{{"success", true}, {"data", std::move(data)}});
}

}  // namespace keldaro::handlers

#include "handlers/envelope.h"

#include <nlohmann/json.hpp>

namespace keldaro::handlers {

void answerFailure(http::Context& ctx, int status, const std::string& message) {
  ctx.json(status, nlohmann::ordered_json{{"success", false}, {"message", message}});
}

}  // namespace keldaro::handlers

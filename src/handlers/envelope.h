#pragma once

#include <string>

#include "http/context.h"

namespace keldaro::handlers {

// The failure half of the handlers' answer envelope: {"success": false, "message": message}.
void answerFailure(http::Context& ctx, int status, const std::string& message);

}  // namespace keldaro::handlers

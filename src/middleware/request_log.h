#pragma once

#include <string>
#include <string_view>

#include "http/context.h"

namespace keldaro::middleware {

// One line per request in the process log after the chain has run: status, latency, client,
// method and path with its query, the value of every `token` parameter masked.
http::Handler requestLog();

// The raw query with the value of each `token` parameter replaced by a mask.
std::string maskTokenQuery(std::string_view rawQuery);

}  // namespace keldaro::middleware

#pragma once

#include "http/context.h"

namespace keldaro::middleware {

// Catches any exception thrown later in the chain: answers 500 with an empty body unless the
// answer has begun, reports it on standard error, and the server goes on. A failure caused by a
// peer that already hung up writes no status and a one-line report. In `debug` mode the report
// also holds the request line and headers, with credentials masked.
http::Handler recovery(bool debug);

}  // namespace keldaro::middleware

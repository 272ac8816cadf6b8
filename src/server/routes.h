#pragma once

#include "config/config.h"
#include "http/router.h"
#include "server/route_table.h"

namespace keldaro::server {

// Binds every route of the API over `services` (which must outlive `engine`), then the static
// front end when it applies.
void setupRoutes(http::Router& engine, const Services& services);

// Serves the front end from "./web/dist" (else "./web"): six asset folders, "/" and
// "/favicon.ico"; any other path outside /api gets index.html, so the front end's own routes load.
void setupStaticFiles(http::Router& engine);

// True iff the static front end is served: not in debug mode, and the page port is the API port.
bool servesStaticFiles(const config::Config& config);

}  // namespace keldaro::server

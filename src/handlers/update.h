#pragma once

#include "config/config_service.h"
#include "http/context.h"
#include "update/delayed_exit.h"
#include "update/updater.h"

namespace keldaro::handlers {

// What the update routes use; each must outlive the routes.
struct UpdateServices {
  const config::ConfigService& appConfig;
  update::Updater& updater;
  update::DelayedExit& exit;  // ends the process once the updater is started
};

// Every answer is 200 with "code" 0 or -1 and "data" or "msg".

// GET /api/v1/update/version: the program's version and platform.
void GetCurrentVersion(http::Context& ctx);
// GET /api/v1/update/check: asks the update service whether a newer version exists.
void CheckUpdate(http::Context& ctx, const config::ConfigService& appConfig);
// GET /api/v1/update/status: the update client's status.
void GetUpdateStatus(http::Context& ctx, UpdateServices& services);
// POST /api/v1/update/download: downloads and unpacks the update; lasts as long as both.
void DownloadUpdate(http::Context& ctx, UpdateServices& services);
// POST /api/v1/update/install: starts the updater and ends the process half a second after
// answering.
void InstallUpdate(http::Context& ctx, UpdateServices& services);

}  // namespace keldaro::handlers

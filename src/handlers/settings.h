#pragma once

#include "config/config_service.h"
#include "http/context.h"
#include "storage/settings_storage.h"

namespace keldaro::handlers {

// The routes under /api/v1/settings. The front end's preferences go to the settings store
// `store`; the status overlay and GPU choices are saved into the shared
// configuration service and its file and take effect at the next start. A null `config` stands
// for no configuration: its reads answer the defaults below, its saves 500 "配置未初始化".
//
// Bodies are JSON; a key a body leaves out counts as "", 0 or false. A body that does not decode
// answers 400 "请求参数错误: " + the binder's error; every failure answers
// {"success": false, "message": ...}.

// GET /api/v1/settings: {"success": true, "data": the settings}, directUpload always true or false.
void GetSettings(http::Context& ctx, storage::SettingsStorage& store);
// POST /api/v1/settings/wallpaper {"wallpaper": text}; any text, "" clears it.
void SaveWallpaper(http::Context& ctx, storage::SettingsStorage& store);
// POST /api/v1/settings/theme {"theme": "light" | "dark" | "classic"}.
void SaveTheme(http::Context& ctx, storage::SettingsStorage& store);
// POST /api/v1/settings/window-size {"type": kind, "width", "height"}; width kept within
// 200..10000, height within 150..10000.
void SaveWindowSize(http::Context& ctx, storage::SettingsStorage& store);
// POST /api/v1/settings/fernhold-eula {"agreed": boolean}.
void SaveFernholdEula(http::Context& ctx, storage::SettingsStorage& store);
// GET /api/v1/settings/show-status-bar: true while unset or without a configuration.
void GetShowStatusBar(http::Context& ctx, const config::ConfigService* config);
// POST /api/v1/settings/show-status-bar {"show": boolean}: saved into the configuration file.
void SaveShowStatusBar(http::Context& ctx, config::ConfigService* config);
// GET /api/v1/settings/disable-gpu: false without a configuration.
void GetDisableGPU(http::Context& ctx, const config::ConfigService* config);
// POST /api/v1/settings/disable-gpu {"disable": boolean}: saved into the configuration file.
void SaveDisableGPU(http::Context& ctx, config::ConfigService* config);
// POST /api/v1/settings/auto-open-apps {"enabled": boolean, "apps": [identifier...]}; unknown
// and repeated identifiers are dropped silently.
void SaveAutoOpenApps(http::Context& ctx, storage::SettingsStorage& store);
// POST /api/v1/settings/direct-upload {"enabled": boolean}; `enabled` must be given.
void SaveDirectUpload(http::Context& ctx, storage::SettingsStorage& store);
// POST /api/v1/settings/main-window-size {"width", "height"}; kept within 640..7680 by 480..4320.
void SaveMainWindowSize(http::Context& ctx, storage::SettingsStorage& store);

}  // namespace keldaro::handlers

/*
 * Reads and saves user preferences that live in two places: a settings store, and the
 * application's configuration object. The save handlers bind the body, then check, clamp or filter
 * the values, and hand them to answerSaved or saveConfigSetting, which write the final answer.
 * Bodies are described by a request struct and a field table, and the defaults in the struct
 * decide what a missing key means. The store is a reference and must exist, while the
 * configuration is a pointer that may be null: reads then fall back to a default, and saves answer
 * 500.
 */
#include "handlers/settings.h"

#include "handlers/envelope.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_service.h"
#include "http/json_binding.h"
#include "storage/settings_storage.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

// The size must match the list. A larger number would pad the array with empty views, and an empty
// ID in a request would then count as allowed; a smaller one does not compile.
constexpr std::array<std::string_view, 14> kAllowedAutoOpenApps = {
    "ssh-connect",    "terminal",     "file-manager",  "process-manager", "docker-manager",
    "mysql-manager",  "mongodb-manager", "redis-manager", "screen-manager", "disk-manager",
    "mcp-tutorial",   "mcp-command",  "browser",       "settings",
};

constexpr char kRestartNotice[] = "设置已保存，重启应用后生效";

// Binds the body into `req`; on failure answers 400 and returns false.
template <class T>
bool bindBody(http::Context& ctx, T& req, const http::JsonFields<T>& fields) {
  auto bound = http::bindJson(ctx.body(), req, fields);
  if (bound) return true;
  answerFailure(ctx, 400, "请求参数错误: " + bound.error().message());
  return false;
}

// Answers a settings store write: `message` on success, 500 with the write's error otherwise.
void answerSaved(http::Context& ctx, const Result<void>& saved, const char* message) {
  if (!saved) {
    answerFailure(ctx, 500, "保存失败: " + saved.error().message());
    return;
  }
  ctx.json(200, ordered_json{{"success", true}, {"message", message}});
}

// Applies `change` to the configuration and saves it to its file (see ConfigService::change).
void saveConfigSetting(http::Context& ctx, config::ConfigService* config,
                       const std::function<void(config::Config&)>& change) {
  // Tested only after the body has been bound, so a malformed body answers 400 even when there is
  // no configuration.
  if (config == nullptr) {
    answerFailure(ctx, 500, "配置未初始化");
    return;
  }
  // The wrapper supplies the bool that ConfigService::change expects, so the callers' lambdas only
  // have to assign their one field.
  auto saved = config->change([&](config::Config& cfg) {
    change(cfg);
    return true;
  });
  // On failure the change stays in memory, as the read routes then show.
  if (!saved) {
    answerFailure(ctx, 500, "保存失败: " + saved.error().message());
    return;
  }
  ctx.json(200, ordered_json{{"success", true}, {"message", kRestartNotice}});
}

struct WallpaperRequest {
  std::string wallpaper;
};
const http::JsonFields<WallpaperRequest> kWallpaperFields{
    http::field("wallpaper", &WallpaperRequest::wallpaper),
};

struct ThemeRequest {
  std::string theme;
};
const http::JsonFields<ThemeRequest> kThemeFields{
    http::field("theme", &ThemeRequest::theme),
};

// Sizes are bound as 64-bit so that any integer the client sends is clamped rather than refused.
struct WindowSizeRequest {
  std::string type;
  std::int64_t width = 0;
  std::int64_t height = 0;
};
const http::JsonFields<WindowSizeRequest> kWindowSizeFields{
    http::field("type", &WindowSizeRequest::type),
    http::field("width", &WindowSizeRequest::width),
    http::field("height", &WindowSizeRequest::height),
};

struct EulaRequest {
  bool agreed = false;
};
const http::JsonFields<EulaRequest> kEulaFields{
    http::field("agreed", &EulaRequest::agreed),
};

// With a plain bool, a body without "show" is taken as false and saved, whereas
// DirectUploadRequest can refuse a missing value.
struct ShowStatusBarRequest {
  bool show = false;
};
const http::JsonFields<ShowStatusBarRequest> kShowStatusBarFields{
    http::field("show", &ShowStatusBarRequest::show),
};

struct DisableGpuRequest {
  bool disable = false;
};
const http::JsonFields<DisableGpuRequest> kDisableGpuFields{
    http::field("disable", &DisableGpuRequest::disable),
};

struct AutoOpenAppsRequest {
  bool enabled = false;
  std::vector<std::string> apps;
};
const http::JsonFields<AutoOpenAppsRequest> kAutoOpenAppsFields{
    http::field("enabled", &AutoOpenAppsRequest::enabled),
    http::field("apps", &AutoOpenAppsRequest::apps),
};

// Optional so that a missing or null `enabled` can be told apart from false.
struct DirectUploadRequest {
  std::optional<bool> enabled;
};
const http::JsonFields<DirectUploadRequest> kDirectUploadFields{
    http::field("enabled", &DirectUploadRequest::enabled),
};

struct MainWindowSizeRequest {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
const http::JsonFields<MainWindowSizeRequest> kMainWindowSizeFields{
    http::field("width", &MainWindowSizeRequest::width),
    http::field("height", &MainWindowSizeRequest::height),
};

// Clamping happens in 64 bits, before the cast. Narrowed first, 4294967396 would typically become
// 100 and end up at the lower bound; this way it gives the upper one. lo must not exceed hi,
// because std::clamp is undefined otherwise.
int clampSize(std::int64_t value, int lo, int hi) {
  return static_cast<int>(std::clamp<std::int64_t>(value, lo, hi));
}

bool isAllowedAutoOpenApp(std::string_view id) {
  return std::find(kAllowedAutoOpenApps.begin(), kAllowedAutoOpenApps.end(), id) != kAllowedAutoOpenApps.end();
}

}  // namespace

void GetSettings(http::Context& ctx, storage::SettingsStorage& store) {
  auto settings = store.GetSettings();
  // The flag is replaced by what IsDirectUploadEnabled reports, so the client sees the store's own
  // verdict and not the raw field.
  settings.directUpload = store.IsDirectUploadEnabled();
  ctx.json(200, ordered_json{{"success", true}, {"data", storage::encodeSettings(settings)}});
}

void SaveWallpaper(http::Context& ctx, storage::SettingsStorage& store) {
  WallpaperRequest req;
  if (!bindBody(ctx, req, kWallpaperFields)) return;
  answerSaved(ctx, store.SetWallpaper(req.wallpaper), "壁纸已保存");
}

void SaveTheme(http::Context& ctx, storage::SettingsStorage& store) {
  ThemeRequest req;
  if (!bindBody(ctx, req, kThemeFields)) return;
  // The comparison is exact and case-sensitive, so "Dark" or an empty theme answers 400 and the
  // stored theme is kept.
  if (req.theme != "light" && req.theme != "dark" && req.theme != "classic") {
    answerFailure(ctx, 400, "主题参数无效，只能是 light、dark 或 classic");
    return;
  }
  answerSaved(ctx, store.SetTheme(req.theme), "主题已保存");
}

void SaveWindowSize(http::Context& ctx, storage::SettingsStorage& store) {
  WindowSizeRequest req;
  if (!bindBody(ctx, req, kWindowSizeFields)) return;
  // The field table does not require "type", so an absent one arrives here as an empty string and
  // has to be refused by hand.
  if (req.type.empty()) {
    answerFailure(ctx, 400, "窗口类型(type)不能为空");
    return;
  }
  // Sizes out of range are adjusted, not refused: a missing width binds as 0 and is stored as 200,
  // and 20000 is stored as 10000.
  int width = clampSize(req.width, 200, 10000);
  int height = clampSize(req.height, 150, 10000);
  answerSaved(ctx, store.SetWindowSize(req.type, width, height), "窗口尺寸已保存");
}

void SaveFernholdEula(http::Context& ctx, storage::SettingsStorage& store) {
  EulaRequest req;
  if (!bindBody(ctx, req, kEulaFields)) return;
  answerSaved(ctx, store.SetFernholdEula(req.agreed), "授权状态已保存");
}

void GetShowStatusBar(http::Context& ctx, const config::ConfigService* config) {
  // The status bar counts as shown when there is no configuration to ask.
  bool show = true;
  // The value is copied out inside the callback, so no reference to the configuration is kept
  // after read returns.
  if (config) config->read([&](const config::Config& cfg) { show = cfg.isShowStatusBar(); });
  ctx.json(200, ordered_json{{"success", true}, {"data", show}});
}

void SaveShowStatusBar(http::Context& ctx, config::ConfigService* config) {
  ShowStatusBarRequest req;
  if (!bindBody(ctx, req, kShowStatusBarFields)) return;
  saveConfigSetting(ctx, config, [&](config::Config& cfg) { cfg.server.showStatusBar = req.show; });
}

void GetDisableGPU(http::Context& ctx, const config::ConfigService* config) {
  // Without a configuration the answer is false, meaning that the GPU is not disabled.
  bool disable = false;
  if (config) config->read([&](const config::Config& cfg) { disable = cfg.isDisableGPU(); });
  ctx.json(200, ordered_json{{"success", true}, {"data", disable}});
}

void SaveDisableGPU(http::Context& ctx, config::ConfigService* config) {
  DisableGpuRequest req;
  if (!bindBody(ctx, req, kDisableGpuFields)) return;
  saveConfigSetting(ctx, config, [&](config::Config& cfg) { cfg.server.disableGpu = req.disable; });
}

void SaveAutoOpenApps(http::Context& ctx, storage::SettingsStorage& store) {
  AutoOpenAppsRequest req;
  if (!bindBody(ctx, req, kAutoOpenAppsFields)) return;
  std::vector<std::string> kept;
  // Unknown IDs and repeats are dropped without an error, and the order of first appearance is
  // kept: browser, foo, browser, terminal is stored as browser, terminal. Both tests must come
  // before the move, which leaves app unspecified.
  for (auto& app : req.apps) {
    if (!isAllowedAutoOpenApp(app)) continue;
    if (std::find(kept.begin(), kept.end(), app) != kept.end()) continue;
    kept.push_back(std::move(app));
  }
  // The list is stored together with the switch even if filtering left it empty, so an earlier
  // list does not survive.
  answerSaved(ctx, store.SetAutoOpenApps(req.enabled, std::move(kept)),
              "自动打开应用设置已保存");
}

void SaveDirectUpload(http::Context& ctx, storage::SettingsStorage& store) {
  DirectUploadRequest req;
  if (!bindBody(ctx, req, kDirectUploadFields)) return;
  // Tests whether a value was sent, not whether it is true: an explicit false passes and is saved.
  if (!req.enabled) {
    answerFailure(ctx, 400, "缺少 enabled 参数");
    return;
  }
  answerSaved(ctx, store.SetDirectUpload(*req.enabled), "直连上传设置已保存");
}

void SaveMainWindowSize(http::Context& ctx, storage::SettingsStorage& store) {
  MainWindowSizeRequest req;
  if (!bindBody(ctx, req, kMainWindowSizeFields)) return;
  // These bounds differ from those in SaveWindowSize: 8000 by 100 is stored as 7680 by 480, and an
  // empty object as 640 by 480.
  int width = clampSize(req.width, 640, 7680);
  int height = clampSize(req.height, 480, 4320);
  answerSaved(ctx, store.SetMainWindowSize(width, height), "主窗口尺寸已保存");
}

}  // namespace keldaro::handlers

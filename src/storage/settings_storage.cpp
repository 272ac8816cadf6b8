/*
 * Turns the user's settings into one JSON object and back, and keeps them in a JsonStore. The
 * constructor creates the folder and then the store, which loads the file through decodeSettings.
 * Getters copy values out under the store's shared lock. Setters hand update a small edit; the
 * store then encodes the whole value with encodeSettings and saves it, and the setter returns that
 * result. Keys that decodeSettings doesn't know are therefore lost at the next save.
 */
#include "storage/settings_storage.h"

#include "utils/file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "storage/json_store.h"

namespace keldaro::storage {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// An integer of the file that fits an int; anything else is a value of the wrong type.
std::optional<int> intValue(const json& v) {
  // The parser holds non-negative integers as unsigned, so these are compared as 64-bit unsigned
  // before narrowing: 3000000000 exceeds INT_MAX and gives nullopt instead of wrapping negative. A
  // float such as 800.0 matches neither branch.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::uint64_t(INT_MAX)) return int(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= INT_MIN && n <= INT_MAX) return int(n);
  }
  return std::nullopt;
}

// Takes each known key whose value has the right type; the rest stays unset.
Settings decodeSettings(const json& doc) {
  Settings s;
  if (!doc.is_object()) return s;
  auto at = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  if (auto v = at("wallpaper"); v && v->is_string()) s.wallpaper = v->get<std::string>();
  if (auto v = at("theme"); v && v->is_string()) s.theme = v->get<std::string>();
  if (auto v = at("windowSizes"); v && v->is_object()) {
    for (const auto& [kind, size] : v->items()) {
      if (!size.is_object()) continue;
      WindowSize ws;
      // A width that is no int becomes 0 without costing the entry its height: {"width": "800",
      // "height": 600} is kept as 0 by 600.
      if (auto w = size.find("width"); w != size.end()) ws.width = intValue(*w).value_or(0);
      if (auto h = size.find("height"); h != size.end()) ws.height = intValue(*h).value_or(0);
      s.windowSizes[kind] = ws;
    }
  }
  if (auto v = at("fernholdEula"); v && v->is_boolean()) s.fernholdEula = v->get<bool>();
  if (auto v = at("autoOpenEnabled"); v && v->is_boolean()) s.autoOpenEnabled = v->get<bool>();
  if (auto v = at("autoOpenApps"); v && v->is_array()) {
    for (const auto& app : *v) {
      if (app.is_string()) s.autoOpenApps.push_back(app.get<std::string>());
    }
  }
  // An unusable number reads as 0, which encodeSettings leaves out, so the next save drops the
  // key.
  if (auto v = at("mainWindowWidth")) s.mainWindowWidth = intValue(*v).value_or(0);
  if (auto v = at("mainWindowHeight")) s.mainWindowHeight = intValue(*v).value_or(0);
  if (auto v = at("directUpload"); v && v->is_boolean()) s.directUpload = v->get<bool>();
  return s;
}

}  // namespace

ordered_json encodeSettings(const Settings& s) {
  ordered_json out = ordered_json::object();
  if (!s.wallpaper.empty()) out["wallpaper"] = s.wallpaper;
  if (!s.theme.empty()) out["theme"] = s.theme;
  if (!s.windowSizes.empty()) {
    ordered_json sizes = ordered_json::object();
    for (const auto& [kind, size] : s.windowSizes) {
      // Two string-led pairs in braces make a JSON object here, not an array of arrays.
      sizes[kind] = ordered_json{{"width", size.width}, {"height", size.height}};
    }
    out["windowSizes"] = std::move(sizes);
  }
  if (s.fernholdEula) out["fernholdEula"] = true;
  if (s.autoOpenEnabled) out["autoOpenEnabled"] = true;
  if (!s.autoOpenApps.empty()) out["autoOpenApps"] = s.autoOpenApps;
  if (s.mainWindowWidth != 0) out["mainWindowWidth"] = s.mainWindowWidth;
  if (s.mainWindowHeight != 0) out["mainWindowHeight"] = s.mainWindowHeight;
  // Written even when unset: null isn't a boolean, so decodeSettings reads it back as unset,
  // distinct from a stored false.
  out["directUpload"] = s.directUpload ? ordered_json(*s.directUpload) : ordered_json(nullptr);
  return out;
}

SettingsStorage::SettingsStorage(fs::path file) {
  // Must come before `file` is moved into the options below. A failure is only logged, and the
  // store is still built.
  if (auto made = utils::makeDirectories(file.parent_path(), fs::perms(0755)); !made) {
    spdlog::warn("[Storage] 创建目录 {} 失败: {}", file.parent_path().string(), made.error().message());
  }
  store_ = std::make_unique<JsonStore<Settings>>(JsonStore<Settings>::Options{
      .file = std::move(file),
      .mode = fs::perms(0644),
      .holdsSecrets = false,  // a user who made it private keeps it private
      .decode = decodeSettings,
      .encode = encodeSettings,
  });
}

SettingsStorage::~SettingsStorage() = default;

Settings SettingsStorage::GetSettings() const {
  return store_->read([](const Settings& s) { return s; });
}

WindowSize SettingsStorage::GetMainWindowSize() const {
  // Both numbers are read under one lock, so a concurrent SetMainWindowSize can't mix an old width
  // with a new height.
  return store_->read([](const Settings& s) { return WindowSize{s.mainWindowWidth, s.mainWindowHeight}; });
}

bool SettingsStorage::IsDirectUploadEnabled() const {
  // Unset counts as enabled; only a stored false turns it off.
  return store_->read([](const Settings& s) { return s.directUpload.value_or(true); });
}

Result<void> SettingsStorage::SetWallpaper(const std::string& wallpaper) {
  return store_->update([&](Settings& s) { s.wallpaper = wallpaper; });
}

Result<void> SettingsStorage::SetTheme(const std::string& theme) {
  return store_->update([&](Settings& s) { s.theme = theme; });
}

Result<void> SettingsStorage::SetFernholdEula(bool agreed) {
  return store_->update([&](Settings& s) { s.fernholdEula = agreed; });
}

Result<void> SettingsStorage::SetDirectUpload(bool enabled) {
  return store_->update([&](Settings& s) { s.directUpload = enabled; });
}

Result<void> SettingsStorage::SetMainWindowSize(int width, int height) {
  return store_->update([&](Settings& s) {
    s.mainWindowWidth = width;
    s.mainWindowHeight = height;
  });
}

Result<void> SettingsStorage::SetAutoOpenApps(bool enabled, std::vector<std::string> apps) {
  // Replaces the whole list and keeps it even when `enabled` is false: (false, {"a"}) saves
  // autoOpenApps without autoOpenEnabled.
  return store_->update([&](Settings& s) {
    s.autoOpenEnabled = enabled;
    s.autoOpenApps = std::move(apps);  // change runs once
  });
}

Result<void> SettingsStorage::SetWindowSize(const std::string& kind, int width, int height) {
  // Adds the kind or overwrites its size, leaving other kinds alone. Zeros are written out here,
  // unlike those of the main window.
  return store_->update([&](Settings& s) { s.windowSizes[kind] = WindowSize{width, height}; });
}

const fs::path& SettingsStorage::file() const { return store_->file(); }

}  // namespace keldaro::storage

#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.h"

namespace keldaro::storage {

template <class Value>
class JsonStore;

struct WindowSize {
  int width = 0;
  int height = 0;

  bool operator==(const WindowSize&) const = default;
};

// The user's interface preferences as the front end keeps them. The store checks no value; the
// settings routes clamp and filter before they set one.
struct Settings {
  std::string wallpaper;
  std::string theme;                              // "light", "dark" or "classic"
  std::map<std::string, WindowSize> windowSizes;  // by inner window kind
  bool fernholdEula = false;
  bool autoOpenEnabled = false;
  std::vector<std::string> autoOpenApps;  // in the user's order
  int mainWindowWidth = 0;
  int mainWindowHeight = 0;
  std::optional<bool> directUpload;  // unset: never chosen, which counts as enabled

  bool operator==(const Settings&) const = default;
};

// The record as settings.json and the read route hold it: keys in the order above, each left out
// while it holds its zero value (empty text, table or list, false, 0), except directUpload, which
// is always there and null while unset. Window kinds come in byte order.
nlohmann::ordered_json encodeSettings(const Settings& settings);

// The settings file (settings.json in the server's data folder) and the record it holds.
//
// Loading is tolerant: a missing file is the empty record; a file that is not JSON is kept as
// "<name>.bad" and the record starts empty; in a JSON object, unknown keys are ignored and a value
// of the wrong type leaves only its own field unset. Every setter writes the whole record
// through to the file at once (atomically; a new file gets mode 0644, as nothing in it is secret)
// and returns the write's error; the new value stays in memory also when the write fails.
//
// Thread safety: every member may be called from any thread.
class SettingsStorage {
 public:
  // Reads `file` now. Its folder is created (mode 0755, with missing parents) when it does not
  // exist; a failure there only makes every later setter fail.
  explicit SettingsStorage(std::filesystem::path file);
  ~SettingsStorage();
  SettingsStorage(const SettingsStorage&) = delete;
  SettingsStorage& operator=(const SettingsStorage&) = delete;

  // A copy of the whole record.
  Settings GetSettings() const;
  // The main window's size, 0 by 0 when never set.
  WindowSize GetMainWindowSize() const;
  // True iff direct upload was chosen or never set.
  bool IsDirectUploadEnabled() const;

  [[nodiscard]] Result<void> SetWallpaper(const std::string& wallpaper);
  [[nodiscard]] Result<void> SetTheme(const std::string& theme);
  [[nodiscard]] Result<void> SetFernholdEula(bool agreed);
  [[nodiscard]] Result<void> SetDirectUpload(bool enabled);
  [[nodiscard]] Result<void> SetMainWindowSize(int width, int height);
  // Sets autoOpenEnabled and autoOpenApps together.
  [[nodiscard]] Result<void> SetAutoOpenApps(bool enabled, std::vector<std::string> apps);
  // Sets (or replaces) the size of the inner windows of kind `kind`.
  [[nodiscard]] Result<void> SetWindowSize(const std::string& kind, int width, int height);

  const std::filesystem::path& file() const;

 private:
  std::unique_ptr<JsonStore<Settings>> store_;
};

}  // namespace keldaro::storage

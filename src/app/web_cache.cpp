#include "app/web_cache.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include <spdlog/spdlog.h>

namespace keldaro::app {
namespace fs = std::filesystem;

namespace {

// The engine's caches inside its cache folder: the HTTP cache, the pages' Cache Storage and the
// offline application cache. Site data (cookies, local storage) lives in the data folder and
// is kept.
constexpr std::array<const char*, 3> kCacheFolders = {"WebKitCache", "CacheStorage", "applications"};

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::optional<WebProfileDirs> webProfileDirs() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) return std::nullopt;
  fs::path cacheHome = envText("XDG_CACHE_HOME");
  // A relative value is not valid for the variable: fall back as if unset.
  if (cacheHome.empty() || cacheHome.is_relative()) {
    std::string home = envText("HOME");
    if (home.empty()) return std::nullopt;
    cacheHome = fs::path(home) / ".cache";
  }
  fs::path root = cacheHome / exe.filename();
  return WebProfileDirs{.dataDir = root / "webkit-data", .cacheDir = root / "webkit-cache"};
}

void clearWebCacheOnVersionChange(std::string_view recordedVersion, std::string_view programVersion,
                                  const std::optional<WebProfileDirs>& profile) {
  if (recordedVersion.empty() || recordedVersion == programVersion || !profile) return;
  for (const char* folder : kCacheFolders) {
    std::error_code ec;
    fs::remove_all(profile->cacheDir / folder, ec);
    if (ec) {
      spdlog::info("[缓存] 版本 {} -> {}，清理 {} 失败: {}", recordedVersion, programVersion, folder, ec.message());
    } else {
      spdlog::info("[缓存] 版本 {} -> {}，已清理 WebView2 缓存目录 {}", recordedVersion, programVersion, folder);
    }
  }
}

}  // namespace keldaro::app

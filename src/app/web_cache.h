#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace keldaro::app {

// Where the window's engine keeps its profile and its caches: both under
// <user cache folder>/<executable file name>/, the user cache folder being $XDG_CACHE_HOME, else
// $HOME/.cache.
struct WebProfileDirs {
  std::filesystem::path dataDir;   // .../webkit-data: cookies and site storage, kept
  std::filesystem::path cacheDir;  // .../webkit-cache: what the engine may rebuild
};
// None when the executable's path or the user cache folder cannot be found.
std::optional<WebProfileDirs> webProfileDirs();

// After a version change, removes the engine's caches from `profile` so that a new front end
// is never served from an old copy: nothing when `recordedVersion` is empty or equals
// `programVersion`, or when there is no profile. Each folder is logged as cleared (one that did
// not exist counts as cleared) or as failed; a failure does not stop the others.
void clearWebCacheOnVersionChange(std::string_view recordedVersion, std::string_view programVersion,
                                  const std::optional<WebProfileDirs>& profile);

}  // namespace keldaro::app

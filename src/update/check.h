#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace keldaro::update {

// What the update service says of the newest version.
struct VersionInfo {
  std::string version;
  std::string releaseNotes;
  std::string publishedAt;
};

struct UpdateCheckResult {
  bool hasUpdate = false;  // the service's flag, unless its version is not newer than ours
  VersionInfo latest;
};

// `checkUrl` with the keys `current`, `os` and `arch` appended ("?" or "&" as it has a query).
std::string checkAddress(const std::string& checkUrl, std::string_view current);

// Asks the update service at `checkUrl` whether a version newer than `current` exists, waiting
// at most `timeout` in all. The error's text is the one the front end shows ("检查更新失败: ...").
[[nodiscard]] Result<UpdateCheckResult> checkForUpdate(const std::string& checkUrl, std::string_view current,
                                                 std::chrono::seconds timeout);

}  // namespace keldaro::update

#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ssh/manager_fwd.h"
#include "system/info.h"
#include "utils/result.h"

namespace keldaro::system {

// Processor use and memory of a remote host, sampled by one shell script.

struct SystemStats {
  double cpuPercent = 0;
  MemoryFigures memory;
};

// Runs statsScript() on session `sessionId` (SSHManager::ExecuteCommand) and reads its output.
// Errors: the command's, wrapped as "stats failed: ..."; parseSystemStats's as they stand.
[[nodiscard]] Result<SystemStats> systemStats(ssh::SSHManager& manager, const std::string& sessionId);

// The one script the statistics run: it prints "Linux" and two /proc/stat samples 0.3 s apart,
// then MemTotal and MemAvailable in MiB; or "Darwin", the processor use from top, then the macOS
// memory lines. Written for any POSIX-style login shell (sh, bash, zsh).
const std::string& statsScript();

// The figures in the script's output. Errors: "unexpected stats format", "invalid macOS CPU
// stats", parseDarwinMemory's, "unsupported remote operating system".
[[nodiscard]] Result<SystemStats> parseSystemStats(std::string_view output);

// {"cpu": {"percent"}, "memory": {"total", "used", "free"}}: the percent kept within 0 to 100 and
// rounded to the nearest tenth, halves away from zero.
nlohmann::ordered_json statsResponse(const SystemStats& stats);

}  // namespace keldaro::system

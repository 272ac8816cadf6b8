#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/result.h"

namespace keldaro::config {

// runtime.json, beside config.yaml: what the last release-mode start chose, so the next one can
// prefer the same port and notice a version change.
struct RuntimeState {
  std::string version;    // "version": the program version of the process that wrote it
  int port = 0;           // "port": the API port it chose
  int pid = 0;            // "pid": its process id (written, never read back by the program)
  std::string startedAt;  // "started_at": RFC 3339 with fractional seconds, local offset

  bool operator==(const RuntimeState&) const = default;
};

// The state in the file, or none when the file is missing, unreadable, not JSON, not an object
// (a JSON null counts as an empty one) or has a key of the wrong type, such as a port that is
// text or not an int. Missing keys take zero values. Never logs: a damaged file just counts as
// absent.
std::optional<RuntimeState> LoadRuntime(const std::filesystem::path& path);

// Writes `state` as a JSON object with two-space indentation, replacing the file atomically (mode
// 0644 when new). The write's error is returned as it is, naming the path.
[[nodiscard]] Result<void> SaveRuntime(const std::filesystem::path& path,
                                       const RuntimeState& state);

}  // namespace keldaro::config

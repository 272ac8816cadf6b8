#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace keldaro::utils {

// The file's bytes. Errors name the path and the system's reason; kind NotFound when the file
// does not exist.
[[nodiscard]] Result<std::string> readWholeFile(const std::filesystem::path& path);

// Replaces the file at `path` (through a symbolic link, its target) with `content`: written to a
// temporary file in the same folder, flushed to disk, then renamed over it. A new file gets
// `newFileMode`; an existing one keeps its permissions, so a config.yaml the user made private
// stays private. On failure the old file is untouched and no temporary file is left.
[[nodiscard]] Result<void> replaceFileAtomically(const std::filesystem::path& path,
                                                 std::string_view content,
                                                 std::filesystem::perms newFileMode);

}  // namespace keldaro::utils

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace keldaro::utils {

// The file's bytes. Errors name the path and the system's reason; kind NotFound when the file
// does not exist.
[[nodiscard]] Result<std::string> readWholeFile(const std::filesystem::path& path);

// What replaceFileAtomically does with the mode of a file that already exists.
enum class ExistingMode {
  Keep,     // the file keeps its permissions, so a config.yaml the user made private stays private
  Replace,  // the file gets the given mode, so a file with secrets that was left readable is closed
};

// Replaces the file at `path` (through a symbolic link, its target) with `content`: written to a
// temporary file ".<name>.tmp-XXXXXX" in the same folder, flushed to disk, then renamed over it.
// A new file gets `newMode`; an existing one keeps its own or gets `newMode`, as `existing`
// says. On failure the old file is untouched and no temporary file is left; only a process
// killed during the write leaves one (see removeStaleTemporaries).
[[nodiscard]] Result<void> replaceFileAtomically(const std::filesystem::path& path,
                                                 std::string_view content,
                                                 std::filesystem::perms newMode,
                                                 ExistingMode existing = ExistingMode::Keep);

// Removes the temporary files that saves of `path` cut short by a crash left in its folder: the
// names replaceFileAtomically makes for this file alone (through a symbolic link, its target's),
// regular files only. Returns how many were removed. REQUIRES: nothing is saving `path` at the
// same time, as the caller ensures by calling it before its first save.
int removeStaleTemporaries(const std::filesystem::path& path);

}  // namespace keldaro::utils

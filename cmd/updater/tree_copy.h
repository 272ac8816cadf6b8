#pragma once

#include <filesystem>
#include <string_view>

#include "update_log.h"
#include "utils/result.h"

namespace keldaro::updater {

// Copies `source` over `destination`: an existing destination is removed first, the new one is
// created 0666 (less the umask) and gets the source's mode bits. A failure after the destination
// was created leaves it partly written: callers that must not lose the old file use
// applyUpdateDir or replaceExecutable instead.
[[nodiscard]] Result<void> copyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

struct SyncRoots {
  std::filesystem::path source;
  std::filesystem::path destination;
};
// The roots of the tree copy: the new folder over the old executable's folder, or, when both are
// an application bundle's "MacOS" folder, their parents, so the bundle is copied whole.
SyncRoots syncRoots(const std::filesystem::path& oldExecutable, const std::filesystem::path& newFolder);

// True iff the tree copy leaves the entry at `relative` ("/"-separated, below the new tree's
// root) and everything below it alone: what the installation keeps of its own (configuration,
// data, the update work folder) and the running updater itself. Compared in lower case.
bool isSkipped(std::string_view relative);

// Copies the new tree `source` over the installation `destination`, in lexical order, without
// following links: folders are made (0755), files overwritten, a "web/dist" the new tree holds
// replaces the installed one whole. Skipped entries (isSkipped) are not entered; entries named
// "*.bak" are not copied, though a folder of that name is entered. Files the new tree lacks stay.
//
// All or nothing: on the first error every file the copy overwrote, removed or created is put
// back as it was, and that error is returned. Warnings and a failed restore go to `log`.
[[nodiscard]] Result<void> applyUpdateDir(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          UpdateLog& log);

// Replaces the one file `oldExecutable` by `newExecutable`; on failure the old file is put back.
[[nodiscard]] Result<void> replaceExecutable(const std::filesystem::path& newExecutable,
                                             const std::filesystem::path& oldExecutable, UpdateLog& log);

}  // namespace keldaro::updater

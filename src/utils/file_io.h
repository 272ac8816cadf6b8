#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace keldaro::utils {

// "<op> <path>: <the system's reason for err>", the shape file errors are shown in; of kind
// NotFound for ENOENT, PermissionDenied for EACCES and EPERM, Failed otherwise.
[[nodiscard]] Error fileError(std::string_view op, const std::filesystem::path& path, int err);

// The file's bytes. Errors name the path and the system's reason; kind NotFound when the file
// does not exist.
[[nodiscard]] Result<std::string> readWholeFile(const std::filesystem::path& path);

// What replaceFileAtomically does with the mode of a file that already exists.
enum class ExistingMode {
  Keep,     // the file keeps its permissions, so a config.yaml the user made private stays private
  Replace,  // the file gets the given mode, so a file with secrets that was left readable is closed
};

// A new version of the file at `path` (through a symbolic link, its target), written in pieces to
// a temporary file ".<name>.tmp-XXXXXX" in the same folder and put in the file's place only by
// commit(): until then, and whenever a step fails, the old file stays as it was. The temporary is
// removed by the destructor unless committed; only a process killed meanwhile leaves one behind
// (see removeStaleTemporaries). Used by one thread at a time.
//
// Example:
//   auto out = AtomicFileWriter::create(path, fs::perms(0644));
//   if (!out) return fail(std::move(out.error()));
//   while (...) if (auto w = out->write(piece); !w) return w;  // the old file is untouched
//   return out->commit();
class AtomicFileWriter {
 public:
  // Makes the temporary. A new file will get `newMode`; an existing regular file keeps its own
  // mode or gets `newMode`, as `existing` says (the mode is read now). A target that is a
  // directory is refused here ("open <path>: Is a directory"), before anything is made.
  [[nodiscard]] static Result<AtomicFileWriter> create(const std::filesystem::path& path,
                                                       std::filesystem::perms newMode,
                                                       ExistingMode existing = ExistingMode::Keep);
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter();

  // Appends all of `data` to the temporary. REQUIRES: not committed.
  [[nodiscard]] Result<void> write(std::string_view data);
  // Sets the mode, flushes the data to disk and renames the temporary over the target. On
  // failure the old file is untouched and the temporary goes with the writer. REQUIRES: called
  // once.
  [[nodiscard]] Result<void> commit();

  // The file commit() replaces (the link's target for a link).
  const std::filesystem::path& target() const { return target_; }
  // The temporary, for callers that check what a failure leaves.
  const std::string& temporaryPath() const { return tmpPath_; }

 private:
  AtomicFileWriter(int fd, std::string tmpPath, std::filesystem::path target, mode_t mode)
      : fd_(fd), tmpPath_(std::move(tmpPath)), target_(std::move(target)), mode_(mode) {}

  int fd_ = -1;          // the temporary, open for writing; -1 once closed
  std::string tmpPath_;  // removed by the destructor unless empty (committed)
  std::filesystem::path target_;
  mode_t mode_ = 0;
};

// Writes all of `data` to `fd`, again after a signal: 0, or the errno of the write that failed.
[[nodiscard]] int writeAll(int fd, std::string_view data);

// Makes `dir` and each missing parent with `mode` (less the umask), as `mkdir -p` does; an
// existing folder is no error. Fails with "mkdir <path>: <reason>", ENOTDIR's reason when a part
// is no folder.
[[nodiscard]] Result<void> makeDirectories(const std::filesystem::path& dir, std::filesystem::perms mode);

// The process's file-creation mask, as the kernel reports it (0022 when it cannot be read): what
// a file created with 0666 would lose.
std::filesystem::perms processUmask();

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

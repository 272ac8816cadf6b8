#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "utils/result.h"

namespace keldaro::update {

// The update progress, as the status route sends it.
struct Status {
  std::string stage = "idle";  // "idle", "downloading", "extracting", "ready" or "installing"
  double progress = 0;         // percent of the current stage
  std::string message = "就绪";

  bool operator==(const Status&) const = default;
};

// The prepared start of the updater program: not started yet.
struct InstallCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  std::filesystem::path workingDir;
};

// The in-app update client: downloads an update archive from the update service into the work
// folder beside the executable, unpacks it and prepares the hand-over to the updater program.
// Every step reports into one status that other requests may read at any moment.
//
// One download or extraction runs at a time: each needs the Work that begin() hands out, and
// while one is held, begin() hands out none.
//
// Thread safety: every member may be called from any thread at once.
class Updater {
 public:
  // The right to download, extract or prepare the install; released with the object.
  class Work {
   public:
    Work(Work&&) = default;
    Work& operator=(Work&&) = default;

   private:
    friend class Updater;
    explicit Work(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    std::unique_lock<std::mutex> lock_;
  };

  // `executable`: the running program's path (its folder holds the work folder and the updater);
  // empty: the path the process was started from. The path is resolved now.
  explicit Updater(std::filesystem::path executable = {});
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The right to work, or none while another caller holds it or once the installation is
  // handed over.
  [[nodiscard]] std::optional<Work> begin();
  // Marks the installation as handed over to the started updater program: begin() hands out no
  // Work from now on.
  void handOver(Work work);

  // A copy of the current status.
  update::Status Status() const;

  // Fetches the archive named by the update service at `address` (the platform keys added) into
  // the work folder: either the archive itself or the download information that names it. The
  // archive replaces every archive an earlier attempt left. Blocks for up to 300 s per request.
  [[nodiscard]] Result<void> Download(const Work& work, const std::string& address);
  // Unpacks the archive of the last download into the "extracted" folder, replacing it.
  [[nodiscard]] Result<void> Extract(const Work& work);
  // Finds the updater beside the executable and the new executable in the unpacked tree (and
  // makes it executable): the command that hands the installation over, not yet started. A
  // failure leaves the status alone.
  [[nodiscard]] Result<InstallCommand> PrepareInstall(const Work& work);

  const std::filesystem::path& workDir() const { return workDir_; }
  const std::filesystem::path& zipPath() const { return zipPath_; }
  const std::filesystem::path& tarPath() const { return tarPath_; }
  const std::filesystem::path& extractDir() const { return extractDir_; }

  // The archive file for an answer of `contentType` to a request of `address`.
  std::filesystem::path archivePathForType(std::string_view contentType, std::string_view address) const;
  // The archive file for an archive named `fileName`.
  std::filesystem::path archivePathForName(std::string_view fileName) const;

 private:
  void setStatus(std::string stage, std::string message, double progress);
  // Sets the idle status with `statusMessage` and returns `error`.
  std::unexpected<Error> failed(Error error, const std::string& statusMessage);
  // The same with `text` as both the error and the status.
  std::unexpected<Error> failed(const std::string& text, ErrorKind kind = ErrorKind::Failed);
  // The same with `prefix` + `cause`'s message, `cause` kept as the reason.
  std::unexpected<Error> failedFrom(const std::string& prefix, const Error& cause);

  class ArchiveFile;

  std::filesystem::path executable_;  // resolved; empty when it could not be found
  std::filesystem::path workDir_;
  std::filesystem::path zipPath_;
  std::filesystem::path tarPath_;
  std::filesystem::path extractDir_;

  // Held by the one Work that exists. Taken only by begin(), with try_lock: nobody waits for it.
  std::mutex workMu_;
  std::atomic<bool> handedOver_ = false;

  // Guards status_. Taken alone, never across I/O.
  mutable std::shared_mutex mu_;
  update::Status status_;
};

// The new main executable below `dir`: kMainExecutable directly in it, else the first regular
// file of that name (case ignored) in a depth-first walk in lexical order; none when neither.
std::optional<std::filesystem::path> findNewExecutable(const std::filesystem::path& dir);

}  // namespace keldaro::update

/*
 * Gives agents file access over SSH sessions: listing, reading, writing, removing and renaming
 * remote files, and copying files between this computer and a server. Each handler pulls its
 * arguments out of ToolArgs, refuses empty required ones, calls a files:: function and turns the
 * outcome into a tool result. Uploads also keep a record in the transfer registry, and large ones
 * go on in a task group after the tool call has returned. The agent then follows them with the
 * task id through the status tool. The handlers keep references to the manager, the registry and
 * the task group, so these must outlive the tool table.
 */
#include "mcp/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "files/file_ops.h"
#include "files/upload.h"
#include "transfer/transfer_status.h"
#include "utils/file_io.h"
#include "utils/posix_path.h"

namespace keldaro::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Local files of this size and above are uploaded in the background.
constexpr int64_t kAsyncUploadThreshold = 10 * 1024 * 1024;
// Bytes asked for in one remote read; the buffer of this size lives on the stack of download().
constexpr size_t kDownloadPiece = 32 * 1024;
// Registration only collides when two uploads start in one clock tick.
constexpr int kTaskIdAttempts = 100;

// "<op> <path>: <system reason>", the form of every local failure these tools report.
Error localError(std::string_view op, const fs::path& path, int err) {
  // The generic category turns errno values into text: on Linux, ENOENT for "open" on /tmp/a gives
  // "open /tmp/a: No such file or directory".
  return Error(fmt::format("{} {}: {}", op, path.string(), std::generic_category().message(err)));
}

// Opens a local file for reading and hands the descriptor to an FdSource, which both upload paths
// read from. O_CLOEXEC keeps the descriptor from leaking into programs this process executes while
// an upload is running.
Result<std::unique_ptr<files::FdSource>> openLocal(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(localError("open", path, errno));
  return std::make_unique<files::FdSource>(fd);
}

// Registers the upload task under a fresh "mcp_upload_<Unix ns>" id. Agents' uploads cannot be
// stopped, so a cancel only marks the task and the upload's end is still recorded.
Result<std::string> registerUpload(transfer::TransferRegistry& transfers, const std::string& name, int64_t size) {
  // The attempts run from 0 to 99. The clock is read again on each pass, so a retry gets a new id
  // as soon as the clock has moved on.
  for (int attempt = 0;; ++attempt) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::string id = "mcp_upload_" + std::to_string(ns.count());
    auto added = transfers.registerTask({.id = id,
                                         .name = name,
                                         .direction = "upload",
                                         .totalSize = size,
                                         .runsThroughCancel = true,
                                         .reportsSpeed = false});
    if (added) return id;
    // Only a taken id is worth another try. Any other error is returned at once, and so is the
    // hundredth collision, since attempt 99 plus 1 reaches the limit of 100.
    if (!added.error().is(ErrorKind::TargetExists) || attempt + 1 >= kTaskIdAttempts) {
      return std::unexpected(std::move(added.error()));
    }
  }
}

// The background half of a large upload; every outcome goes into the task only.
void runBackgroundUpload(ssh::SSHManager& manager, transfer::TransferRegistry& transfers, const std::string& taskId,
                         const std::string& sessionId, const std::string& localPath, const std::string& remotePath,
                         int64_t size, bool overwrite) {
  // The file is opened here and not in upload(), so a file that vanished after the size was taken
  // fails the task; by then the agent usually has its "started" answer.
  auto source = openLocal(localPath);
  if (!source) {
    transfers.failTransfer(taskId, source.error().message());
    return;
  }
  // The total is ignored because the task got it at registration; just the bytes written so far
  // move.
  auto progress = [&](int64_t written, int64_t) { transfers.updateProgress(taskId, written); };
  auto r = files::UploadStreamWithProgress(manager, taskId, sessionId, remotePath, **source, size, overwrite, progress);
  if (!r) {
    transfers.failTransfer(taskId, r.error().message());
    return;
  }
  // Reached only when the upload reported success, and it ends the task with the size measured
  // before the start.
  transfers.completeUploadTask(taskId, size);
}

// Checks the local file, registers a task, then sends the file either in the background or within
// the call. From registration on, each way out must settle the task as failed or completed, or
// leave that to runBackgroundUpload(); a new early return that forgets this would leave a task
// that never ends.
ToolResult upload(ssh::SSHManager& manager, transfer::TransferRegistry& transfers, ssh::TaskGroup& uploads,
                  const ToolArgs& args) {
  std::string sessionId = args.string("sessionId");
  std::string localPath = args.string("localPath");
  std::string remotePath = args.string("remotePath");
  bool overwrite = args.flag("overwrite");
  // An argument that is absent or not a string reads as empty, so this one test covers both cases
  // as well as "".
  if (sessionId.empty() || localPath.empty() || remotePath.empty()) {
    return toolError("sessionId, localPath, and remotePath are required");
  }

  struct stat st {};
  // stat() follows symbolic links, so a link to a file gives the size of its target, and a link to
  // a directory is refused below like the directory itself.
  if (::stat(localPath.c_str(), &st) != 0) {
    return toolError(fmt::format("local file not found: {}", localError("stat", localPath, errno).message()));
  }
  if (S_ISDIR(st.st_mode)) return toolError("localPath is a directory, not a file");
  const int64_t size = st.st_size;
  const std::string name = utils::baseName(localPath);

  // Small uploads are registered too, so they have a record in the registry even though their
  // answer doesn't mention the task id.
  auto registered = registerUpload(transfers, name, size);
  if (!registered) return toolError(registered.error().message());
  const std::string taskId = *registered;

  // The threshold is 10485760 bytes: a file of exactly that size goes to the background, one of
  // 10485759 is sent within the call. In the check below, a Stat that fails for whatever reason
  // counts as no existing target, and the upload goes ahead.
  if (size >= kAsyncUploadThreshold) {
    // Checked here so that the agent hears of an existing target at once; a target that appears
    // meanwhile is still refused by the upload itself, into the task.
    if (!overwrite && files::Stat(manager, sessionId, remotePath)) {
      transfers.failTransfer(taskId, "remote file already exists");
      return toolError(fmt::format("remote file already exists: {} (set overwrite=true to replace it)", remotePath));
    }
    // The strings, the size and the flag are captured by value because upload() returns, and its
    // locals die, while the task may still be running. The manager and the registry are captured
    // by reference and must outlive the tasks of the group.
    auto spawned = uploads.spawn("mcp-upload", [&manager, &transfers, taskId, sessionId, localPath, remotePath, size,
                                                overwrite] {
      runBackgroundUpload(manager, transfers, taskId, sessionId, localPath, remotePath, size, overwrite);
    });
    // When no task could be started, nothing else would ever finish the record, so it is failed
    // here and the agent gets the same reason.
    if (!spawned) {
      transfers.failTransfer(taskId, spawned.error().message());
      return toolError(spawned.error().message());
    }
    // This text is how the agent learns the task id, which it needs to ask for the progress or the
    // outcome later.
    return toolText(fmt::format(
        "Upload started (async): taskId={}, file={}, size={} bytes. Use sftp_transfer_status to check progress.",
        taskId, name, size));
  }

  // From here the upload blocks the call. Failures go both into the task and into the answer,
  // unlike in the background, where the answer has already been given.
  auto source = openLocal(localPath);
  if (!source) {
    transfers.failTransfer(taskId, source.error().message());
    return toolError(source.error().message());
  }
  // There is no Stat beforehand on this path: the upload gets the overwrite flag, and its refusal
  // reaches the agent directly.
  if (auto r = files::UploadStream(manager, sessionId, remotePath, **source, size, overwrite); !r) {
    transfers.failTransfer(taskId, r.error().message());
    return toolError(r.error().message());
  }
  transfers.completeUploadTask(taskId, size);
  return toolText(fmt::format("Upload completed: {} -> {} ({} bytes)", localPath, remotePath, size));
}

// The copy goes to a hidden sibling of localPath that replaces it only once complete, so a
// failed download never costs the user the file that was there before.
ToolResult download(ssh::SSHManager& manager, const ToolArgs& args) {
  std::string sessionId = args.string("sessionId");
  std::string remotePath = args.string("remotePath");
  std::string localPath = args.string("localPath");
  // As in upload(), a missing or mistyped argument reads as empty and is refused before the server
  // is contacted.
  if (sessionId.empty() || remotePath.empty() || localPath.empty()) {
    return toolError("sessionId, remotePath, and localPath are required");
  }

  // The remote file is opened and examined before anything local is touched, so a wrong remote
  // path leaves no new directories or files behind.
  auto remote = files::OpenFile(manager, sessionId, remotePath);
  if (!remote) return toolError(remote.error().message());
  auto attrs = (*remote)->fstat();
  if (!attrs) return toolError(fmt::format("failed to stat remote file: {}", attrs.error().message()));

  const fs::path local(localPath);
  // Missing parent directories are created first because the hidden sibling is written in the same
  // directory as the target. They stay in place if the download fails later.
  if (auto r = utils::makeDirectories(local.parent_path(), fs::perms(0755)); !r) {
    return toolError(fmt::format("failed to create local directory: {}", r.error().message()));
  }
  // These are the permissions an ordinary newly created file would get: 0666 less the umask, so
  // 0644 under a umask of 0022.
  auto out = utils::AtomicFileWriter::create(local, fs::perms(0666) & ~utils::processUmask());
  if (!out) return toolError(fmt::format("failed to create local file: {}", out.error().message()));

  std::array<char, kDownloadPiece> buf;
  // The copy runs until a read returns 0 bytes, not until the size from fstat() is reached. Short
  // reads are therefore fine, and an empty remote file leaves the loop at once and is still
  // committed as an empty local file.
  for (;;) {
    auto n = (*remote)->read(buf);
    // Returning here, or on a write error below, skips commit(), and it is commit() that puts the
    // copy in place of localPath.
    if (!n) return toolError(n.error().message());
    if (*n == 0) break;
    // Only the first *n bytes are fresh; the rest of the buffer may hold data from an earlier
    // piece.
    if (auto w = out->write(std::string_view(buf.data(), *n)); !w) {
      return toolError(fmt::format("write error: {}", w.error().message()));
    }
  }
  // Must come after the last write and be checked: until it succeeds, localPath doesn't have the
  // new content, so no success may be reported.
  if (auto c = out->commit(); !c) return toolError(fmt::format("write error: {}", c.error().message()));
  // Read only: nothing of the download depends on how the close goes.
  (void)(*remote)->close();
  return toolText(fmt::format("Download completed: {} -> {} ({} bytes)", remotePath, localPath, attrs->size));
}

// Looks a task up by its id alone, without a session. A failed transfer is still a normal answer
// here, with the failure in the record; a tool error means that the id was empty or not found.
ToolResult transferStatus(transfer::TransferRegistry& transfers, const ToolArgs& args) {
  std::string taskId = args.string("taskId");
  if (taskId.empty()) return toolError("taskId is required");
  // get() copies the record under the registry's shared lock, so it is never half-written.
  auto status = transfers.get(taskId);
  if (!status) return toolError("task not found");
  return toolJson(transfer::toJson(*status));
}

// Shared by the tools that work on a session, so that they declare the argument alike.
ToolParam sessionParam() { return {.name = "sessionId", .required = true, .description = "SSH session ID"}; }

}  // namespace

// Adds the file tools to the table. The handlers run long after this function has returned, which
// is why they capture the references themselves and never a local. They keep no state of their own
// between calls.
void registerFileTools(ToolTable& tools, ssh::SSHManager& manager, transfer::TransferRegistry& transfers,
                       ssh::TaskGroup& uploads) {
  tools.add({
      .name = "sftp_ls",
      .description = "List files and directories at the given path",
      .params = {sessionParam(),
                 {.name = "path", .description = "Directory path (default: home directory, supports ~)"}},
      .handler =
          [&manager](const ToolArgs& args) {
            std::string sessionId = args.string("sessionId");
            if (sessionId.empty()) return toolError("sessionId is required");
            // The path is optional and goes on as an empty string when absent, so only the session
            // id is checked above.
            auto list = files::ListFiles(manager, sessionId, args.string("path"));
            if (!list) return toolError(list.error().message());
            // An empty directory answers "null", not "[]": agents have been told so.
            if (list->empty()) return toolJson(nullptr);
            // The entries keep the order in which ListFiles returned them.
            ordered_json entries = ordered_json::array();
            for (const files::FileInfo& f : *list) entries.push_back(files::toJson(f));
            return toolJson(entries);
          },
  });

  tools.add({
      .name = "sftp_read",
      .description = "Read the content of a text file (max 1MB)",
      .params = {sessionParam(), {.name = "path", .required = true, .description = "File path to read (supports ~)"}},
      .handler =
          [&manager](const ToolArgs& args) {
            std::string sessionId = args.string("sessionId");
            std::string path = args.string("path");
            if (sessionId.empty() || path.empty()) return toolError("sessionId and path are required");
            // The size limit in the description isn't applied by this handler; an error from
            // ReadFile is passed on as it is.
            auto content = files::ReadFile(manager, sessionId, path);
            if (!content) return toolError(content.error().message());
            return toolText(std::move(*content));
          },
  });

  tools.add({
      .name = "sftp_write",
      .description = "Write content to a file (creates or overwrites)",
      .params = {sessionParam(),
                 {.name = "path", .required = true, .description = "File path to write (supports ~)"},
                 {.name = "content", .required = true, .description = "File content to write"}},
      .handler =
          [&manager](const ToolArgs& args) {
            std::string sessionId = args.string("sessionId");
            std::string path = args.string("path");
            // The content is left out of this check, though it is declared as required, because
            // writing an empty file is a valid request.
            if (sessionId.empty() || path.empty()) return toolError("sessionId and path are required");
            // Absent or not a string, the content is empty: the file is written empty.
            if (auto r = files::SaveFile(manager, sessionId, path, args.string("content")); !r) {
              return toolError(r.error().message());
            }
            return toolText(fmt::format("File written: {}", path));
          },
  });

  tools.add({
      .name = "sftp_mkdir",
      .description = "Create a directory (supports nested creation)",
      .params = {sessionParam(),
                 {.name = "path", .required = true, .description = "Directory path to create (supports ~)"}},
      .handler =
          [&manager](const ToolArgs& args) {
            std::string sessionId = args.string("sessionId");
            std::string path = args.string("path");
            if (sessionId.empty() || path.empty()) return toolError("sessionId and path are required");
            if (auto r = files::CreateDir(manager, sessionId, path); !r) return toolError(r.error().message());
            return toolText(fmt::format("Directory created: {}", path));
          },
  });

  tools.add({
      .name = "sftp_rm",
      .description = "Remove a file or directory (recursive)",
      .params = {sessionParam(), {.name = "path", .required = true, .description = "Path to remove"}},
      .handler =
          [&manager](const ToolArgs& args) {
            std::string sessionId = args.string("sessionId");
            std::string path = args.string("path");
            if (sessionId.empty() || path.empty()) return toolError("sessionId and path are required");
            if (auto r = files::Remove(manager, sessionId, path); !r) return toolError(r.error().message());
            return toolText(fmt::format("Removed: {}", path));
          },
  });

  tools.add({
      .name = "sftp_rename",
      .description = "Rename or move a file/directory",
      .params = {sessionParam(),
                 {.name = "oldPath", .required = true, .description = "Current path"},
                 {.name = "newPath", .required = true, .description = "New path"}},
      .handler =
          [&manager](const ToolArgs& args) {
            std::string sessionId = args.string("sessionId");
            std::string oldPath = args.string("oldPath");
            std::string newPath = args.string("newPath");
            // Both paths are checked, so an empty one never reaches the rename.
            if (sessionId.empty() || oldPath.empty() || newPath.empty()) {
              return toolError("sessionId, oldPath, and newPath are required");
            }
            if (auto r = files::Rename(manager, sessionId, oldPath, newPath); !r) return toolError(r.error().message());
            return toolText(fmt::format("Renamed: {} -> {}", oldPath, newPath));
          },
  });

  tools.add({
      .name = "sftp_stat",
      .description = "Get file/directory metadata (size, permissions, modification time)",
      .params = {sessionParam(),
                 {.name = "path", .required = true, .description = "File or directory path (supports ~)"}},
      .handler =
          [&manager](const ToolArgs& args) {
            std::string sessionId = args.string("sessionId");
            std::string path = args.string("path");
            if (sessionId.empty() || path.empty()) return toolError("sessionId and path are required");
            auto info = files::Stat(manager, sessionId, path);
            if (!info) return toolError(info.error().message());
            return toolJson(files::toJson(*info));
          },
  });

  // The overwrite flag is optional, and the description promises the agent that leaving it out
  // means false. Change the text and the behaviour of upload() together.
  tools.add({
      .name = "sftp_upload",
      .description = "Upload a local file to the remote SSH server. The server reads the file from this computer's "
                     "filesystem and transfers it via SFTP.",
      .params = {sessionParam(),
                 {.name = "localPath", .required = true, .description = "Absolute path of the file on this computer"},
                 {.name = "remotePath",
                  .required = true,
                  .description = "Destination path on the remote server (supports ~)"},
                 {.name = "overwrite",
                  .type = ParamType::Boolean,
                  .description = "Whether to overwrite the remote file if it already exists. Defaults to false; when "
                                 "false the upload fails if the destination already exists."}},
      .handler = [&manager, &transfers, &uploads](const ToolArgs& args) {
        // Of the handlers here, only this one needs the task group, since no other leaves work
        // running after it returns.
        return upload(manager, transfers, uploads, args);
      },
  });

  // A download has no background form and no task: whatever the size, the call returns once the
  // file is copied or has failed.
  tools.add({
      .name = "sftp_download",
      .description = "Download a file from the remote SSH server to this computer's filesystem.",
      .params = {sessionParam(),
                 {.name = "remotePath", .required = true, .description = "File path on the remote server (supports ~)"},
                 {.name = "localPath", .required = true, .description = "Destination path on this computer"}},
      .handler = [&manager](const ToolArgs& args) { return download(manager, args); },
  });

  // Takes no session id, because the task id is enough to find the record.
  tools.add({
      .name = "sftp_transfer_status",
      .description = "Check the progress of an async file transfer task",
      .params = {{.name = "taskId", .required = true, .description = "Transfer task ID returned by sftp_upload"}},
      .handler = [&transfers](const ToolArgs& args) { return transferStatus(transfers, args); },
  });
}

}  // namespace keldaro::mcp

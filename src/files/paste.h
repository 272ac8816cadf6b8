#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ssh/manager.h"
#include "ssh/sftp_client.h"
#include "utils/result.h"

// Copying or moving one file, folder or link to a new path on the same host, never over
// anything that is there and never leaving a half-made copy at the target.

namespace keldaro::files {

// The refusal of an action or a path, "无效的粘贴路径或操作" (ErrorKind::InvalidArgument). Every
// refusal wraps it: "无效的粘贴路径或操作: <reason>", with this error as the cause.
Error ErrInvalidPaste();
// True iff `error` is ErrInvalidPaste or wraps it somewhere down its causes. A failure of the host
// never does, whatever its kind.
bool IsInvalidPaste(const Error& error);

// Something is at the target, so nothing was done: "目标已存在，已跳过且未覆盖"
// (ErrorKind::TargetExists), returned as it is.
Error ErrPasteTargetExists();
// True iff `error` is ErrPasteTargetExists itself.
bool IsPasteTargetExists(const Error& error);

enum class PasteAction { Copy, Cut };

// The file-system operations a paste uses, so that its logic runs over the session's SFTP client
// or over anything else that offers them. Implementations may be called from any thread.
class PasteFileSystem {
 public:
  virtual ~PasteFileSystem() = default;
  [[nodiscard]] virtual Result<void> chmod(const std::string& path, uint32_t mode) = 0;
  // Does not follow a final link. A missing path fails with ErrorKind::NotFound.
  [[nodiscard]] virtual Result<ssh::SftpAttributes> lstat(const std::string& path) = 0;
  [[nodiscard]] virtual Result<void> mkdir(const std::string& path, uint32_t mode) = 0;
  // The server's canonical absolute path.
  [[nodiscard]] virtual Result<std::string> realpath(const std::string& path) = 0;
  // Must never replace an existing target: the paste relies on it to overwrite nothing.
  [[nodiscard]] virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  // Follows links.
  [[nodiscard]] virtual Result<ssh::SftpAttributes> stat(const std::string& path) = 0;
};

// The operations over `sftp`; rename is the plain SFTP rename, which never overwrites.
std::unique_ptr<PasteFileSystem> sftpPasteFileSystem(std::shared_ptr<ssh::SftpClient> sftp);

// Runs one shell command on the host; the command's output, or its failure.
using PasteCommandRunner = std::function<Result<std::string>(const std::string& command)>;

// `path` made absolute and cleaned lexically: "~" and "~/..." against `homeDir`, a relative path
// below `homeDir`. Refused (wrapping ErrInvalidPaste): blank or NUL-holding paths, "~user", a
// home-relative path without a usable home (absolute, no NUL), a relative "." or "..", and "/".
// Apart from the blank test the path is used untrimmed.
[[nodiscard]] Result<std::string> pastePath(std::string_view path, std::string_view homeDir);

struct PastePaths {
  PasteAction action = PasteAction::Copy;
  std::string source;       // from pastePath
  std::string destination;  // from pastePath
};

// `action` ("copy" or "cut"), then the source, then the destination through pastePath; two equal
// paths are refused too. Every refusal wraps ErrInvalidPaste.
[[nodiscard]] Result<PastePaths> pastePaths(std::string_view action, std::string_view source,
                                            std::string_view destination, std::string_view homeDir);

// Pastes `paths` over `fs`, running the copy through `run`. Both paths are first made canonical
// through their parent folders (so links among the parents resolve, a link as the last element
// does not); equal ones, and a folder onto its own subtree, are refused. Something at the
// destination, a dangling link included, gives ErrPasteTargetExists and nothing changes.
// A cut is one rename. A copy is `cp -RP` (links stay links) into a fresh 0700 folder
// ".keldaro-paste-<32 hex digits>" beside the destination, then a rename into place; that folder
// is removed again on every way out. A destination that appears before the rename gives
// ErrPasteTargetExists too. A failed publish leaves the source where it was.
// REQUIRES: `paths` comes from pastePaths.
[[nodiscard]] Result<void> pasteRemoteFile(PasteFileSystem& fs, const PasteCommandRunner& run, const PastePaths& paths);

// Pastes `source` onto `destination` on the host of session `id` with `action` "copy" or "cut",
// over the session's SFTP client and its command API. An unknown session gives "会话不存在";
// refusals wrap ErrInvalidPaste (see IsInvalidPaste); ErrPasteTargetExists when the target is
// taken; anything else is a failure of the host with its cause attached. Holds no lock; may be
// called from any thread; `manager` must outlive the call.
[[nodiscard]] Result<void> PasteFile(ssh::SSHManager& manager, const std::string& id, const std::string& source,
                                     const std::string& destination, const std::string& action);

}  // namespace keldaro::files

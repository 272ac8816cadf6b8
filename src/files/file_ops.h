#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ssh/manager.h"
#include "utils/result.h"

// Remote file work over a session of an SSHManager: the file operations, their value types and
// their text rules.

namespace keldaro::files {

// One remote directory entry.
struct FileInfo {
  std::string Name;  // base name
  int64_t Size = 0;  // of the target for a link whose target could be stat'ed
  std::string Mode;  // fileModeText of the entry's own st_mode
  std::chrono::system_clock::time_point ModTime;  // whole seconds
  bool IsDir = false;  // for a link: its target is a directory
  bool IsSymlink = false;
  std::string LinkTarget;  // canonical target, else the link's text; empty for non-links
};

// {"name", "size", "mode", "modTime", "isDir", "isSymlink", "linkTarget"}; "linkTarget" only when
// non-empty. "modTime" is RFC 3339 in the workstation's zone as it stood then ("Z" for UTC).
nlohmann::ordered_json toJson(const FileInfo& info);

// One search hit: the path as the remote `find` printed it, and whether find saw a directory (a
// link to a directory is not one).
struct SearchFileResult {
  std::string Path;
  bool IsDir = false;
};

// {"path", "isDir"}.
nlohmann::ordered_json toJson(const SearchFileResult& hit);

// The largest file ReadFile hands to the editor.
inline constexpr uint64_t kMaxEditableFileSize = 10 * 1024 * 1024;

// The type and permission text of a full st_mode: one letter per set flag, in the order d (dir),
// L (symlink), D (device), p (pipe), S (socket), u (setuid), g (setgid), c (char device, with D),
// t (sticky), or "-" when none is set; then rwx for owner, group and others with "-" for a clear
// bit. "-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx", "Dcrw-rw-rw-", "dtrwxrwxrwx", "ugtrwxrwxrwx".
std::string fileModeText(uint32_t stMode);

// The home rule: "~" is `homeDir`, "~/rest" is `homeDir` + "/rest"; anything else, "~user"
// included, is returned as it is. An empty `homeDir` (the login shell gave none) counts as ".",
// the login directory, so that "~/x" never turns into "/x".
std::string resolvePath(std::string_view path, std::string_view homeDir);

// A hidden name beside `path` for a copy or the new content of it: ".<name>.kd-<12 hex digits>"
// and `suffix`, the name cut to leave room within 255 bytes; "" when `path` names no file.
std::string hiddenSiblingName(std::string_view path, std::string_view suffix);

// The one shell command SearchFiles runs. Trailing slashes leave the root ("" and "/" become
// "/"); a relative root beginning with "-" gets "./" in front so that find cannot read it as an
// expression ("--" does not stop find doing so); root and pattern are single-quoted; find's own
// errors go to /dev/null and each hit prints as type letter, tab, path.
std::string searchCommand(std::string_view root, std::string_view pattern, bool regex);

// The operations. Each may be called from any thread; `manager` must outlive the call.
// Each works on one file tree of session `id`, over the session's SFTP client or as one shell
// command with every path a single-quoted word after "--". Paths pass through resolvePath,
// except in Remove, Copy and SearchFiles, where "~" is an ordinary character. A session that
// does not exist gives "会话不存在"; a path (or pattern) holding a NUL byte is refused with
// ErrorKind::InvalidArgument before anything is sent; other failures carry their cause
// (Error::cause()) behind a prefix such as "读取目录失败: ". Nothing is locked: two callers
// writing one path race on the host.

// The directory's entries in the server's order, without "." and ".."; "" lists the login
// directory. A link shows its own mode; its size and directory flag are its target's when the
// target can be stat'ed, and LinkTarget is the canonical target, else the link's text.
[[nodiscard]] Result<std::vector<FileInfo>> ListFiles(ssh::SSHManager& manager, const std::string& id,
                                                     const std::string& path);
// The file's bytes as they are; more than kMaxEditableFileSize is refused.
[[nodiscard]] Result<std::string> ReadFile(ssh::SSHManager& manager, const std::string& id, const std::string& path);
// Replaces the file's content in place (through a link, the file it names), so the inode stays
// and with it the owner, mode, ACLs, extended attributes, hard links and descriptors held open.
// A regular file of at most 64 MiB is first copied to a hidden sibling ".<name>.kd-<hex>.bak"
// (one `cp -p` command, else over SFTP), which goes once the save is done; after a failed write
// the old content is written back from it, and when even that fails (the connection is gone)
// the copy stays and the error names it. Where no copy can be made (a folder the account may
// not write, a bigger file) the file is written without one. Set-ID bits the write clears are
// set again. A new file gets the server's default mode.
[[nodiscard]] Result<void> SaveFile(ssh::SSHManager& manager, const std::string& id, const std::string& path,
                                    std::string_view content);
// touch
[[nodiscard]] Result<void> CreateFile(ssh::SSHManager& manager, const std::string& id, const std::string& path);
// mkdir -p
[[nodiscard]] Result<void> CreateDir(ssh::SSHManager& manager, const std::string& id, const std::string& path);
// rm -rf
[[nodiscard]] Result<void> Remove(ssh::SSHManager& manager, const std::string& id, const std::string& path);
// mv
[[nodiscard]] Result<void> Rename(ssh::SSHManager& manager, const std::string& id, const std::string& oldPath,
                                  const std::string& newPath);
// cp -r
[[nodiscard]] Result<void> Copy(ssh::SSHManager& manager, const std::string& id, const std::string& source,
                                const std::string& dest);
// The final target of `path` (links followed): IsSymlink false, LinkTarget empty.
[[nodiscard]] Result<FileInfo> Stat(ssh::SSHManager& manager, const std::string& id, const std::string& path);
// Sets the permission bits `mode` (07777 at most): over SFTP, or by `chmod -R` when `recursive`.
[[nodiscard]] Result<void> Chmod(ssh::SSHManager& manager, const std::string& id, const std::string& path,
                                 uint32_t mode, bool recursive);
// The file opened for reading (read, fstat, close); the caller closes it.
[[nodiscard]] Result<std::unique_ptr<ssh::SftpFile>> OpenFile(ssh::SSHManager& manager, const std::string& id,
                                                              const std::string& path);
// Every entry below `root` whose base name matches the shell pattern `pattern` ignoring case,
// or, with `regex`, whose whole path matches find's default regular expression; in find's
// order, links not followed. A tree with an unreadable folder fails as a whole.
[[nodiscard]] Result<std::vector<SearchFileResult>> SearchFiles(ssh::SSHManager& manager, const std::string& id,
                                                                const std::string& root, const std::string& pattern,
                                                                bool regex);

}  // namespace keldaro::files

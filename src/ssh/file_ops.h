#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The value types and text rules of the remote file operations; the operations themselves are
// SSHManager's (ssh/manager.h, "Remote file operations").

namespace keldaro::ssh {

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

// The one shell command SearchFiles runs. Trailing slashes leave the root ("" and "/" become
// "/"); a relative root beginning with "-" gets "./" in front so that find cannot read it as an
// expression ("--" does not stop find doing so); root and pattern are single-quoted; find's own
// errors go to /dev/null and each hit prints as type letter, tab, path.
std::string searchCommand(std::string_view root, std::string_view pattern, bool regex);

}  // namespace keldaro::ssh

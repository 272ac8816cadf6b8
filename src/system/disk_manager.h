#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ssh/manager.h"
#include "utils/result.h"

// The disk manager: mounting and unmounting file systems on a remote host (optionally recorded
// in its /etc/fstab) and the symbolic links of one folder. Every value that reaches a command is
// one single-quoted shell word and, where a tool reads options, stands behind "--", so a value
// beginning with "-" is never read as an option. The commands need root (or the matching rights)
// on the host; nothing adds sudo.

namespace keldaro::system {

// One symbolic link directly in a folder.
struct SymlinkItem {
  std::string Name;    // the last element of Path
  std::string Path;    // as find printed it: the folder as given, "/", the link's name
  std::string Target;  // the text stored in the link
  bool Broken = false;  // the link leads to nothing that exists
};

// {"name", "path", "target", "broken"}.
nlohmann::ordered_json toJson(const SymlinkItem& item);

struct MountRequest {
  std::string device;
  std::string mountPoint;
  std::string fsType;   // blank: mount guesses; "auto" in fstab
  std::string options;  // blank: "defaults"
  std::string uuid;     // not blank: fstab names the device "UUID=" + uuid
  bool permanent = false;  // also record it in /etc/fstab, replacing the mount point's entries
};

// What a mount or unmount did besides the mount itself: the mount (or unmount) took place, and
// fstabFailure holds why /etc/fstab was not updated when that was asked for and failed.
struct MountChange {
  std::optional<Error> fstabFailure;
};

// ---- command texts; pure ----

// `text` with a backslash before each of \ . / * + ? ( ) [ ] { } ^ $ |.
std::string escapeForGrepPattern(std::string_view text);
// `field` as fstab spells it: blank, tab and backslash as \040, \011 and \134. Other bytes as
// they are: a field holding a control character cannot be written (holdsControlCharacter).
std::string escapeFstabField(std::string_view field);
// True iff `text` holds a byte below 0x20 or 0x7f (a newline would start another fstab line).
bool holdsControlCharacter(std::string_view text);
// Fails with InvalidArgument ("field \"mountPoint\" holds a control character") for the first
// field of `request` that fstab cannot hold; blank fields pass.
[[nodiscard]] Result<void> checkFstabFields(const MountRequest& request);

// The trimmed options, or "defaults" when that is empty.
std::string mountOptions(std::string_view options);
// mkdir -p of the mount point, then mount; -t only for a non-blank type, -o only for options
// other than "defaults".
std::string mountCommand(const MountRequest& request);
// "<device or UUID=uuid> <mount point> <type or auto> <options> 0 0", fields fstab-escaped.
std::string fstabEntry(const MountRequest& request);
// A Perl pattern matching a line that holds the mount point, fstab-escaped, as a field between
// white space.
std::string fstabLinePattern(std::string_view mountPoint);
// A script that rewrites /etc/fstab without the lines matching fstabLinePattern(mountPoint),
// plus `entry` as the last line when given. It makes the back-up /etc/fstab.keldaro.bak once
// (never overwrites it), writes the new content to a temporary file in /etc with the old file's
// mode and owner and renames it over /etc/fstab only once written whole: on failure /etc/fstab
// stays as it was and no temporary file is left. A file of only matching lines becomes empty
// (plus the entry).
std::string fstabRewriteScript(std::string_view mountPoint, const std::optional<std::string>& entry);
std::string unmountCommand(std::string_view mountPoint);

// The folder the link listing looks in: "/" for a blank `path`; "./" in front of a relative path
// that find would read as part of its expression (one beginning with "-", "(", ")", "!" or ",").
std::string symlinkFolder(std::string_view path);
// find over `folder` (as symlinkFolder gives it) printing path and target of each link, each
// followed by a NUL byte: names may hold tabs and newlines.
std::string listSymlinksCommand(std::string_view folder);
// The items of listSymlinksCommand's output, in its order, Broken false. A path without a
// target after it (a cut-off listing) is dropped.
std::vector<SymlinkItem> parseSymlinkListing(std::string_view output);
// Prints BROKEN when `path` leads to nothing that exists, OK otherwise.
std::string brokenLinkTestCommand(std::string_view path);
// ln -s (-sf with `force`) of `target` at `linkPath`. -T: an existing folder at linkPath is
// refused, not entered (ln would otherwise put the link inside it).
std::string createSymlinkCommand(std::string_view target, std::string_view linkPath, bool force);
// Removes `linkPath` only when it is a symbolic link; prints NOT_A_SYMLINK otherwise.
std::string deleteSymlinkCommand(std::string_view linkPath);

// ---- operations on session `id` of `manager`, which must outlive the call; any thread ----
// Failures are the command API's errors unchanged ("会话不存在" for an unknown session, the
// command's own standard error for a failed command); a route puts its words in front.

// Mounts; with `permanent` also records it. A permanent request that checkFstabFields refuses
// fails with its error before anything runs on the host.
[[nodiscard]] Result<MountChange> Mount(ssh::SSHManager& manager, const std::string& id, const MountRequest& request);
// Unmounts; with `removeFstab` also drops the mount point's fstab lines (checkFstabFields'
// refusal of the mount point, before anything runs).
[[nodiscard]] Result<MountChange> Unmount(ssh::SSHManager& manager, const std::string& id,
                                          const std::string& mountPoint, bool removeFstab);
// The links directly in `path` (see symlinkFolder), in find's order. A failed broken-link test
// leaves that item's Broken false.
[[nodiscard]] Result<std::vector<SymlinkItem>> ListSymlinks(ssh::SSHManager& manager, const std::string& id,
                                                            const std::string& path);
[[nodiscard]] Result<void> CreateSymlink(ssh::SSHManager& manager, const std::string& id, const std::string& target,
                                         const std::string& linkPath, bool force);
// True when the link was removed; false when `linkPath` is no symbolic link (or removing it
// failed) and nothing was removed.
[[nodiscard]] Result<bool> DeleteSymlink(ssh::SSHManager& manager, const std::string& id, const std::string& linkPath);

}  // namespace keldaro::system

#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/manager.h"
#include "utils/result.h"

// Archive work on a remote host and the command-line tools it needs: probing for them,
// installing missing ones through the host's package manager, unpacking and packing.

namespace keldaro::files {

// What a step that shows its work returns: the outputs of its commands joined in order, and the
// failure that ended it, if any. The log comes back beside a failure too, so that the user sees
// how far it got.
struct [[nodiscard]] LoggedResult {
  std::string log;
  std::optional<Error> error;

  // True iff the step succeeded.
  bool ok() const { return !error; }
};

// Runs a shell script on the host within `limit` and returns its standard output; a non-zero
// exit or a time-out is an error carrying the standard error text, and on a time-out
// `partialOutput` (when not null) receives the output read so far. A session's
// ExecuteCommandWithTimeout has this shape.
using RemoteRunner = std::function<Result<std::string>(const std::string& script, std::chrono::nanoseconds limit,
                                                       std::string* partialOutput)>;

// The limits of a probe and of an installation.
inline constexpr std::chrono::seconds kProbeLimit{15};
inline constexpr std::chrono::seconds kInstallLimit{180};

// The tool names that can be installed; each is also its package's name for every package
// manager.
inline constexpr std::string_view kInstallableTools[] = {"tar", "zip", "gzip", "unzip", "screen"};

// `names` without repeats, the first occurrence keeping its place. Fails on an empty list and on
// a name outside kInstallableTools (named in Go's %q form), both as ErrorKind::InvalidArgument.
[[nodiscard]] Result<std::vector<std::string>> dependencyTools(const std::vector<std::string>& names);

// Which of `names` the host's shell finds, by one probe script run within kProbeLimit.
[[nodiscard]] Result<std::map<std::string, bool>> checkRemoteDependencies(const std::vector<std::string>& names,
                                                                          const RemoteRunner& run);

// The POSIX shell script that installs `names` (valid tool names) with the first package manager
// it finds (apt-get, dnf, yum, apk, pacman), as root directly or else through `sudo -n`, which
// never waits for a password, and then checks that each tool is found. Every failure exits
// non-zero with its reason on standard error.
std::string dependencyInstallCommand(const std::vector<std::string>& names);

// Probes `names` and installs the absent ones within kInstallLimit. Nothing absent: an empty log.
LoggedResult ensureRemoteDependencies(const std::vector<std::string>& names, const RemoteRunner& run);

// The tools that unpack `archiveName`, by its ending in lower case (.zip, .tar.gz/.tgz, .tar,
// .gz); any other ending fails with "不支持的文件格式" (ErrorKind::Unsupported).
[[nodiscard]] Result<std::vector<std::string>> archiveExtractTools(std::string_view archiveName);
// The tools that pack the format "tar", "zip" or "tar.gz" (exact); any other fails with
// "不支持的压缩格式" (ErrorKind::Unsupported).
[[nodiscard]] Result<std::vector<std::string>> archiveCompressTools(std::string_view format);

// Path text with every "\" read as "/". posixDir: everything before the last "/", "/" when that is
// the first character, "." when there is none (a trailing "/" counts as the last one). posixBase:
// the last element once trailing "/" are removed, "" for "/".
std::string posixDir(std::string_view path);
std::string posixBase(std::string_view path);

// The operations on session `id` of `manager`, which must outlive the call; any thread. An
// unknown session gives "会话不存在" (for Install and Compress through the probe's message). An
// unpack or pack may take up to two hours, its smaller steps a minute each; every path reaches
// the commands as one quoted operand that cannot read as an option, and a path holding a NUL
// byte is refused (ErrorKind::InvalidArgument) before anything runs.

// Presence of "zip", "unzip", "tar" and "gzip"; installs nothing.
[[nodiscard]] Result<std::map<std::string, bool>> CheckDependencies(ssh::SSHManager& manager, const std::string& id);

// Installs whichever of `tools` are absent (see ensureRemoteDependencies).
LoggedResult InstallDependencies(ssh::SSHManager& manager, const std::string& id,
                                 const std::vector<std::string>& tools);

// Unpacks the archive at `archive` into the folder `dest` ("" is the login directory), first into
// a hidden work folder inside `dest`, whose entries, hidden ones included, are then moved into
// `dest`: a file of the same name is replaced, a non-empty folder of the same name stops the move.
// When the archive holds one top folder and nothing else, that folder's content is moved instead
// ("智能展开: <name>" in the log). A failed move leaves the work folder, with what is left in it,
// and names it. The tools needed are installed first.
LoggedResult ExtractFile(ssh::SSHManager& manager, const std::string& id, const std::string& archive,
                         const std::string& dest);

// Packs the entries named by the last elements of `paths`, taken to lie in the archive's folder,
// into `archive` in `format` ("tar", "zip", "tar.gz"). The archive is written under a hidden
// temporary name beside it and renamed over `archive` only once complete, so a failed pack leaves
// an archive that was there before as it was. The tools needed are installed first.
LoggedResult CompressFiles(ssh::SSHManager& manager, const std::string& id, const std::vector<std::string>& paths,
                           const std::string& archive, const std::string& format);

}  // namespace keldaro::files

#include "system/disk_manager.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ssh/shell_quote.h"
#include "system/command_text.h"

namespace keldaro::system {
namespace {

using namespace std::chrono_literals;
using ssh::shellQuoteSingle;

// mount may wait on a slow device or a network server; the rest are quick file operations.
constexpr auto kMountLimit = 120s;
constexpr auto kCommandLimit = 30s;

constexpr std::string_view kNotASymlink = "NOT_A_SYMLINK";

}  // namespace

nlohmann::ordered_json toJson(const SymlinkItem& item) {
  return {{"name", item.Name}, {"path", item.Path}, {"target", item.Target}, {"broken", item.Broken}};
}

std::string escapeForGrepPattern(std::string_view text) {
  constexpr std::string_view kSpecial = "\\./*+?()[]{}^$|";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string escapeFstabField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case ' ': out += "\\040"; break;
      case '\t': out += "\\011"; break;
      case '\\': out += "\\134"; break;
      default: out += c;
    }
  }
  return out;
}

bool holdsControlCharacter(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

Result<void> checkFstabFields(const MountRequest& request) {
  const std::pair<const char*, const std::string*> fields[] = {{"device", &request.device},
                                                               {"mountPoint", &request.mountPoint},
                                                               {"fsType", &request.fsType},
                                                               {"options", &request.options},
                                                               {"uuid", &request.uuid}};
  for (const auto& [name, value] : fields) {
    if (holdsControlCharacter(*value)) {
      return fail(fmt::format("field \"{}\" holds a control character", name), ErrorKind::InvalidArgument);
    }
  }
  return {};
}

std::string mountOptions(std::string_view options) {
  auto trimmed = trimUnicodeSpace(options);
  return trimmed.empty() ? std::string("defaults") : std::string(trimmed);
}

std::string mountCommand(const MountRequest& request) {
  std::string cmd = "mkdir -p -- " + shellQuoteSingle(request.mountPoint) + " && mount";
  if (!trimUnicodeSpace(request.fsType).empty()) cmd += " -t " + shellQuoteSingle(request.fsType);
  std::string options = mountOptions(request.options);
  if (options != "defaults") cmd += " -o " + shellQuoteSingle(options);
  cmd += " -- " + shellQuoteSingle(request.device) + " " + shellQuoteSingle(request.mountPoint);
  return cmd;
}

std::string fstabEntry(const MountRequest& request) {
  auto uuid = trimUnicodeSpace(request.uuid);
  std::string device = uuid.empty() ? escapeFstabField(request.device) : "UUID=" + escapeFstabField(uuid);
  auto type = trimUnicodeSpace(request.fsType);
  return fmt::format("{} {} {} {} 0 0", device, escapeFstabField(request.mountPoint),
                     type.empty() ? std::string("auto") : escapeFstabField(type),
                     escapeFstabField(mountOptions(request.options)));
}

std::string fstabLinePattern(std::string_view mountPoint) {
  return "\\s+" + escapeForGrepPattern(escapeFstabField(mountPoint)) + "\\s+";
}

std::string fstabRewriteScript(std::string_view mountPoint, const std::optional<std::string>& entry) {
  // The rename is what makes the edit atomic: readers (mount -a, systemd's generator) see the old
  // file or the new one, never a part. The EXIT trap removes the temporary on every way out; after
  // the rename it names nothing. grep exits 1 when it selects no line, which here only means that
  // every line held the mount point: an empty result, not a failure. -a keeps a stray binary byte
  // from turning the output into grep's "binary file matches" notice; C locale: bytes are bytes.
  std::string script =
      "test -e /etc/fstab.keldaro.bak || cp -p -- /etc/fstab /etc/fstab.keldaro.bak || exit 1\n"
      "tmp=$(mktemp /etc/fstab.keldaro.XXXXXX) || exit 1\n"
      "trap 'rm -f -- \"$tmp\"' EXIT\n"
      "trap 'exit 1' HUP INT TERM\n";
  script += "LC_ALL=C grep -avP -- " + shellQuoteSingle(fstabLinePattern(mountPoint)) + " /etc/fstab > \"$tmp\"\n";
  script += "[ $? -le 1 ] || exit 1\n";
  if (entry) script += "printf '%s\\n' " + shellQuoteSingle(*entry) + " >> \"$tmp\" || exit 1\n";
  script +=
      "chmod --reference=/etc/fstab -- \"$tmp\" && chown --reference=/etc/fstab -- \"$tmp\" && "
      "mv -f -- \"$tmp\" /etc/fstab";
  return script;
}

std::string unmountCommand(std::string_view mountPoint) { return "umount -- " + shellQuoteSingle(mountPoint); }

std::string symlinkFolder(std::string_view path) {
  if (trimUnicodeSpace(path).empty()) return "/";
  // find takes its first argument beginning with "-" (or one of these operators) as the start of
  // its expression: "-delete" would delete the login folder's contents.
  constexpr std::string_view kExpressionStart = "-()!,";
  if (kExpressionStart.find(path.front()) != std::string_view::npos) return "./" + std::string(path);
  return std::string(path);
}

std::string listSymlinksCommand(std::string_view folder) {
  return "find " + shellQuoteSingle(folder) + " -maxdepth 1 -type l -printf '%p\\0%l\\0' 2>/dev/null";
}

std::vector<SymlinkItem> parseSymlinkListing(std::string_view output) {
  std::vector<SymlinkItem> items;
  while (true) {
    auto pathEnd = output.find('\0');
    if (pathEnd == std::string_view::npos) break;
    auto targetEnd = output.find('\0', pathEnd + 1);
    if (targetEnd == std::string_view::npos) break;
    std::string path(output.substr(0, pathEnd));
    std::string target(output.substr(pathEnd + 1, targetEnd - pathEnd - 1));
    output.remove_prefix(targetEnd + 1);
    if (path.empty()) continue;
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    items.push_back(SymlinkItem{.Name = std::move(name), .Path = std::move(path), .Target = std::move(target)});
  }
  return items;
}

// test takes no "--", but with exactly two arguments it reads the second as the operand whatever
// it looks like, so a path beginning with "-" is safe here.
std::string brokenLinkTestCommand(std::string_view path) {
  return "test -e " + shellQuoteSingle(path) + " && echo OK || echo BROKEN";
}

std::string createSymlinkCommand(std::string_view target, std::string_view linkPath, bool force) {
  return std::string(force ? "ln -sfT -- " : "ln -sT -- ") + shellQuoteSingle(target) + " " + shellQuoteSingle(linkPath);
}

std::string deleteSymlinkCommand(std::string_view linkPath) {
  auto quoted = shellQuoteSingle(linkPath);
  return fmt::format("test -L {0} && rm -- {0} || echo {1}", quoted, kNotASymlink);
}

Result<MountChange> Mount(ssh::SSHManager& manager, const std::string& id, const MountRequest& request) {
  if (request.permanent) {
    if (auto checked = checkFstabFields(request); !checked) return fail(std::move(checked.error()));
  }
  if (auto out = manager.ExecuteCommandWithTimeout(id, mountCommand(request), kMountLimit); !out) {
    return fail(std::move(out.error()));
  }
  MountChange change;
  if (!request.permanent) return change;
  auto script = fstabRewriteScript(request.mountPoint, fstabEntry(request));
  if (auto out = manager.ExecuteCommandWithTimeout(id, script, kCommandLimit); !out) {
    change.fstabFailure = std::move(out.error());
  }
  return change;
}

Result<MountChange> Unmount(ssh::SSHManager& manager, const std::string& id, const std::string& mountPoint,
                            bool removeFstab) {
  if (removeFstab) {
    if (auto checked = checkFstabFields(MountRequest{.mountPoint = mountPoint}); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  if (auto out = manager.ExecuteCommandWithTimeout(id, unmountCommand(mountPoint), kMountLimit); !out) {
    return fail(std::move(out.error()));
  }
  MountChange change;
  if (!removeFstab) return change;
  if (auto out = manager.ExecuteCommandWithTimeout(id, fstabRewriteScript(mountPoint, std::nullopt), kCommandLimit);
      !out) {
    change.fstabFailure = std::move(out.error());
  }
  return change;
}

Result<std::vector<SymlinkItem>> ListSymlinks(ssh::SSHManager& manager, const std::string& id, const std::string& path) {
  auto out = manager.ExecuteCommandWithTimeout(id, listSymlinksCommand(symlinkFolder(path)), kCommandLimit);
  if (!out) return fail(std::move(out.error()));
  auto items = parseSymlinkListing(*out);
  for (auto& item : items) {
    // One test per link, as the listing printed them; a test that fails says nothing either way.
    if (auto verdict = manager.ExecuteCommandWithTimeout(id, brokenLinkTestCommand(item.Path), kCommandLimit)) {
      item.Broken = verdict->find("BROKEN") != std::string::npos;
    }
  }
  return items;
}

Result<void> CreateSymlink(ssh::SSHManager& manager, const std::string& id, const std::string& target,
                           const std::string& linkPath, bool force) {
  auto out = manager.ExecuteCommandWithTimeout(id, createSymlinkCommand(target, linkPath, force), kCommandLimit);
  if (!out) return fail(std::move(out.error()));
  return {};
}

Result<bool> DeleteSymlink(ssh::SSHManager& manager, const std::string& id, const std::string& linkPath) {
  auto out = manager.ExecuteCommandWithTimeout(id, deleteSymlinkCommand(linkPath), kCommandLimit);
  if (!out) return fail(std::move(out.error()));
  return out->find(kNotASymlink) == std::string::npos;
}

}  // namespace keldaro::system

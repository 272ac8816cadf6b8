/*
 * Builds shell scripts for a remote host and turns their results into logs and errors: probing for
 * archive tools, installing absent ones, unpacking and packing. The dependency steps take a
 * runner, so they work over any function of that shape; the session operations wrap the manager's
 * timed command call in one. Unpacking and packing follow the same order: refuse bad input, ensure
 * the tools, work under a hidden temporary name, then move the result into place. The log of an
 * installation opens the log of the unpack or pack that needed it, and a later failure still
 * carries the text gathered so far.
 */
#include "files/remote_tools.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "ssh/shell_quote.h"
#include "utils/ascii_space.h"
#include "utils/quote.h"
#include "utils/random_id.h"

namespace keldaro::files {
namespace {

using ssh::shellQuoteSingle;

// The new message holds the cause's text after the prefix, and the cause itself is handed on as
// well, so callers can show one line and still reach the origin.
Error prefixed(std::string_view prefix, const Error& cause) {
  return Error::around(std::string(prefix) + cause.message(), cause);
}

LoggedResult failed(std::string log, Error error) { return LoggedResult{std::move(log), std::move(error)}; }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// Each item single-quoted, separated by one blank.
std::string quotedWords(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ' ';
    out += shellQuoteSingle(item);
  }
  return out;
}

// A path as a command operand that no command can read as an option: a relative one gets "./" in
// front, so that a remote file named "--checkpoint-action=exec=..." stays a file name for tar.
std::string operand(std::string_view path) {
  // "a.txt" becomes "./a.txt" and "../x" becomes "./../x", which name the same files as before.
  // The result is not quoted yet; callers still pass it through shellQuoteSingle.
  if (path.starts_with('/')) return std::string(path);
  return "./" + std::string(path);
}

// Lowers byte by byte for comparing endings. The unsigned char parameter matters because
// std::tolower is undefined for negative values, which bytes of non-ASCII names can be where char
// is signed.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A NUL byte would cut a command line short, and the SFTP server ends its session on one.
Result<void> checkPaths(std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    if (path.find('\0') != std::string_view::npos) return fail("路径不能包含 NUL 字符", ErrorKind::InvalidArgument);
  }
  return {};
}

// The runner holds a reference to the manager but its own copy of the id, so it must not outlive
// the manager, while the caller's id string may go away.
RemoteRunner runnerOf(ssh::SSHManager& manager, const std::string& id) {
  return [&manager, id](const std::string& script, std::chrono::nanoseconds limit, std::string* partialOutput) {
    return manager.ExecuteCommandWithTimeout(id, script, limit, partialOutput);
  };
}

// The command API bounds a whole run, not a stall, so a long but moving unpack or pack would be cut
// by a tight limit: these only make sure that a host that went away mid-run ends the call.
constexpr std::chrono::seconds kStepLimit{60};
constexpr std::chrono::hours kArchiveLimit{2};

// Part of the work folder's name in ExtractFile, so that unpacks begun at different clock readings
// into the same destination get separate folders.
std::string unixNanos() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

// Every name that passes comes from the fixed table, which is what allows the install script to
// use the names directly as package names. One unknown name fails the whole list rather than being
// dropped.
Result<std::vector<std::string>> dependencyTools(const std::vector<std::string>& names) {
  if (names.empty()) return fail("未指定需要安装的工具", ErrorKind::InvalidArgument);
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (std::find(std::begin(kInstallableTools), std::end(kInstallableTools), name) == std::end(kInstallableTools)) {
      return fail("不支持自动安装的工具: " + utils::goQuote(name), ErrorKind::InvalidArgument);
    }
    // Repeats are dropped here: "tar", "gzip", "tar" gives "tar", "gzip". The linear search stays
    // cheap, since the result cannot grow beyond the table's length.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// Sends one script for all tools and reads back a "name=1" or "name=0" line for each. A tool
// missing from the answer is an error, not an absence, so that garbled output never triggers an
// installation.
Result<std::map<std::string, bool>> checkRemoteDependencies(const std::vector<std::string>& names,
                                                            const RemoteRunner& run) {
  auto tools = dependencyTools(names);
  if (!tools) return fail(std::move(tools.error()));
  std::string script;
  for (const auto& tool : *tools) {
    // An absent tool prints a 0 line and still ends with printf's status, so a failing run means
    // the probe itself broke, not that a tool is missing.
    script += fmt::format(
        "if command -v {0} >/dev/null 2>&1; then printf '%s=1\\n' {0}; else printf '%s=0\\n' {0}; fi\n",
        shellQuoteSingle(tool));
  }
  auto out = run(script, kProbeLimit, nullptr);
  if (!out) return fail(prefixed("检查远端工具失败: ", out.error()));

  std::map<std::string, bool> found;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // When no newline is left, end is npos: substr then takes the whole remainder, and rest
    // becomes empty, which ends the loop. Trimming also removes a carriage return before the
    // newline.
    std::string_view line = utils::trimAsciiSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    // Text a login script prints is tolerated: "PATH=/usr/bin" is skipped because its value is
    // neither 1 nor 0.
    if (value == "1" || value == "0") found[std::string(line.substr(0, eq))] = value == "1";
  }
  for (const auto& tool : *tools) {
    if (!found.contains(tool)) return fail(fmt::format("检查远端工具失败: 未返回 {} 的检测结果", tool));
  }
  std::map<std::string, bool> result;
  // Copies only the requested names, so a stray line such as "DEBUG=1" in the output does not
  // reach the caller.
  for (const auto& tool : *tools) result[tool] = found[tool];
  return result;
}

std::string dependencyInstallCommand(const std::vector<std::string>& names) {
  // The list goes into the script unquoted as a whole, with each name quoted by itself, so for tar
  // and gzip the package manager and the final loop see two words.
  const std::string list = quotedWords(names);
  const std::string unknownManager = shellQuoteSingle(
      "未知的包管理器，无法自动安装依赖，请在终端手动安装: " + joined(names, " "));
  // The text passes through fmt, so literal shell braces are doubled and only {0} and {1} are
  // filled in. Under set -e a failed privileged call ends the script before the final check,
  // including an apt-get update that fails.
  return fmt::format(
      R"sh(set -e
privileged() {{
  if [ "$(id -u 2>/dev/null)" = "0" ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    if ! sudo -n "$@"; then
      printf '%s\n' '自动安装失败: 请确认软件源可用且当前用户具有非交互 sudo 权限，或在终端手动安装依赖' >&2
      return 1
    fi
  else
    printf '%s\n' '自动安装失败: 当前用户不是 root 且未安装 sudo，请使用 root 或在终端手动安装依赖' >&2
    return 1
  fi
}}
if command -v apt-get >/dev/null 2>&1; then
  privileged env DEBIAN_FRONTEND=noninteractive apt-get update
  privileged env DEBIAN_FRONTEND=noninteractive apt-get install -y {0}
elif command -v dnf >/dev/null 2>&1; then
  privileged dnf install -y {0}
elif command -v yum >/dev/null 2>&1; then
  privileged yum install -y {0}
elif command -v apk >/dev/null 2>&1; then
  privileged apk add {0}
elif command -v pacman >/dev/null 2>&1; then
  privileged pacman -S --needed --noconfirm {0}
else
  printf '%s\n' {1} >&2
  exit 1
fi
for tool in {0}; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    printf '%s\n' "安装后仍未找到工具: ${{tool}}，请检查 PATH 或手动安装" >&2
    exit 1
  fi
done
)sh",
      list, unknownManager);
}

// Probes first and builds the install script from the absent names alone, so a host that has
// everything is asked once and never needs root.
LoggedResult ensureRemoteDependencies(const std::vector<std::string>& names, const RemoteRunner& run) {
  auto present = checkRemoteDependencies(names, run);
  if (!present) return failed("", std::move(present.error()));
  auto tools = dependencyTools(names);  // the probe checked them
  std::vector<std::string> absent;
  for (const auto& tool : *tools) {
    if (!(*present)[tool]) absent.push_back(tool);
  }
  if (absent.empty()) return {};

  std::string partial;
  // On a time-out the output read so far arrives in partial and becomes the log beside the error,
  // which shows where the installation stopped.
  auto out = run(dependencyInstallCommand(absent), kInstallLimit, &partial);
  if (!out) {
    return failed(std::move(partial),
                  prefixed(fmt::format("缺少工具 {}，自动补装失败: ", joined(absent, ", ")), out.error()));
  }
  return LoggedResult{fmt::format("已自动补装工具: {}\n{}", joined(absent, ", "), *out), std::nullopt};
}

Result<std::vector<std::string>> archiveExtractTools(std::string_view archiveName) {
  const std::string name = lowered(archiveName);
  if (name.ends_with(".zip")) return std::vector<std::string>{"unzip"};
  // This test must come before the plain ".gz" one: "backup.tar.gz" ends in ".gz" too and would
  // otherwise lose its tar step. ExtractFile picks its unpack command in the same order, and the
  // two have to stay in step.
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return std::vector<std::string>{"tar", "gzip"};
  if (name.ends_with(".tar")) return std::vector<std::string>{"tar"};
  if (name.ends_with(".gz")) return std::vector<std::string>{"gzip"};
  return fail("不支持的文件格式", ErrorKind::Unsupported);
}

Result<std::vector<std::string>> archiveCompressTools(std::string_view format) {
  if (format == "tar") return std::vector<std::string>{"tar"};
  if (format == "zip") return std::vector<std::string>{"zip"};
  if (format == "tar.gz") return std::vector<std::string>{"tar", "gzip"};
  return fail("不支持的压缩格式", ErrorKind::Unsupported);
}

// CompressFiles uses this with posixBase to split the archive path: "/srv/out.zip" gives "/srv"
// and "out.zip", and a bare "out.zip" gives "." and "out.zip".
std::string posixDir(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string posixBase(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  // "/srv/logs//" has become "/srv/logs" by now and gives "logs"; "/" has become empty, finds no
  // slash and gives an empty name.
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Result<std::map<std::string, bool>> CheckDependencies(ssh::SSHManager& manager, const std::string& id) {
  return checkRemoteDependencies({"zip", "unzip", "tar", "gzip"}, runnerOf(manager, id));
}

LoggedResult InstallDependencies(ssh::SSHManager& manager, const std::string& id,
                                 const std::vector<std::string>& tools) {
  return ensureRemoteDependencies(tools, runnerOf(manager, id));
}

LoggedResult ExtractFile(ssh::SSHManager& manager, const std::string& id, const std::string& archive,
                         const std::string& dest) {
  if (auto ok = checkPaths({archive, dest}); !ok) return failed("", std::move(ok.error()));
  auto client = manager.GetClient(id);
  if (!client) return failed("", Error("会话不存在", ErrorKind::NotFound));
  auto sftp = client->GetSftpClient();
  if (!sftp) return failed("", prefixed("SFTP不可用: ", sftp.error()));

  auto attributes = (*sftp)->stat(archive);
  if (!attributes) {
    return failed("", Error(fmt::format("压缩包不存在或无法访问: {}", archive), attributes.error().kind()));
  }
  // Checked before the tools, so an empty archive neither installs anything nor creates a work
  // folder.
  if (attributes->size == 0) {
    return failed("", Error("压缩包为空(0 字节),可能是压缩未成功完成或文件已损坏,请重新压缩后再解压",
                            ErrorKind::InvalidArgument));
  }
  // An unsupported ending stops here. The last branch of the unpack choice below relies on that:
  // whatever reaches it ends in ".gz".
  auto tools = archiveExtractTools(archive);
  if (!tools) return failed("", std::move(tools.error()));
  LoggedResult installed = InstallDependencies(manager, id, *tools);
  if (!installed.ok()) return installed;
  std::string log = std::move(installed.log);

  const std::string destination = dest.empty() ? "." : dest;
  // The work folder lies inside the destination, so that moving entries out of it is normally a
  // rename on one file system and not a second copy.
  const std::string work = destination + "/.tmp_extract_" + unixNanos();
  const std::string qWork = shellQuoteSingle(work);
  const std::string cleanUp = "rm -rf -- " + qWork;
  if (auto made = manager.ExecuteCommandWithTimeout(id, "mkdir -p -- " + qWork, kStepLimit); !made) {
    return failed(std::move(log), prefixed("创建临时目录失败: ", made.error()));
  }

  const std::string qArchive = shellQuoteSingle(operand(archive));
  const std::string lower = lowered(archive);
  std::string unpack;
  if (lower.ends_with(".zip")) {
    unpack = fmt::format("unzip -o {} -d {}", qArchive, qWork);
  } else if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) {
    unpack = fmt::format("tar -xzf {} -C {}", qArchive, qWork);
  } else if (lower.ends_with(".tar")) {
    unpack = fmt::format("tar -xf {} -C {}", qArchive, qWork);
  } else {
    std::string base = posixBase(archive);
    // Drops the three characters of ".gz", whatever their case: "notes.txt.gz" unpacks to
    // "notes.txt". With -c gzip writes to standard output, so the archive itself stays and the
    // result lands in the work folder.
    base.resize(base.size() >= 3 ? base.size() - 3 : 0);
    unpack = fmt::format("gzip -d -c -- {} > {}", qArchive, shellQuoteSingle(work + "/" + base));
  }
  auto unpacked = manager.ExecuteCommandWithTimeout(id, unpack, kArchiveLimit);
  // The clean-up's own result is ignored so that the caller gets the unpacking error.
  if (!unpacked) {
    (void)manager.ExecuteCommandWithTimeout(id, cleanUp, kStepLimit);
    return failed(std::move(log), prefixed("解压失败: ", unpacked.error()));
  }
  log += *unpacked;

  auto entries = (*sftp)->readDir(work);
  if (!entries) {
    (void)manager.ExecuteCommandWithTimeout(id, cleanUp, kStepLimit);
    return failed(std::move(log), prefixed("读取解压内容失败: ", entries.error()));
  }
  // Left in, these two entries would keep a lone top folder from ever counting as the only one.
  std::erase_if(*entries, [](const ssh::SftpAttributes& e) { return e.name == "." || e.name == ".."; });
  std::string source = work;
  // By the entry's own type: a lone link to a folder is content, not a wrapper.
  if (entries->size() == 1 && entries->front().isDir()) {
    // For an archive holding just "app" with "bin" inside, the move starts in "app", so "bin" ends
    // up directly in the destination. The emptied "app" goes away with the work folder.
    source = work + "/" + entries->front().name;
    log += "\n智能展开: " + entries->front().name;
  }

  // Only the folder is quoted; the patterns follow outside the quotes, so the shell expands them
  // while blanks or stars in the path stay literal. The -L test in the loop keeps dangling links,
  // which -e reports as missing.
  const std::string qSource = shellQuoteSingle(source);
  // The three patterns together match every name, hidden ones included, and "." and ".." never;
  // a pattern that matched nothing stays as itself and is skipped.
  const std::string move = fmt::format(
      "for entry in {0}/* {0}/.[!.]* {0}/..?*; do\n"
      "  if [ ! -e \"$entry\" ] && [ ! -L \"$entry\" ]; then continue; fi\n"
      "  mv -f -- \"$entry\" {1} || exit 1\n"
      "done\n"
      "{2}",
      qSource, shellQuoteSingle(destination + "/"), cleanUp);
  // The first failed mv exits the script before its closing rm, which is why the entries not yet
  // moved survive in the work folder.
  auto moved = manager.ExecuteCommandWithTimeout(id, move, kArchiveLimit);
  if (!moved) {
    return failed(std::move(log), prefixed(fmt::format("移动解压内容失败，文件保留在 {}: ", work), moved.error()));
  }
  log += "\n" + *moved;
  return LoggedResult{std::move(log), std::nullopt};
}

LoggedResult CompressFiles(ssh::SSHManager& manager, const std::string& id, const std::vector<std::string>& paths,
                           const std::string& archive, const std::string& format) {
  if (paths.empty()) return failed("", Error("未选择文件", ErrorKind::InvalidArgument));
  for (const auto& path : paths) {
    if (auto ok = checkPaths({path}); !ok) return failed("", std::move(ok.error()));
  }
  if (auto ok = checkPaths({archive}); !ok) return failed("", std::move(ok.error()));

  const std::string dir = posixDir(archive);
  const std::string name = posixBase(archive);
  std::vector<std::string> items;
  // Only last elements are kept because the command first enters the archive's folder:
  // "/srv/data/logs" is packed as "./logs", and no absolute paths end up in the archive.
  for (const auto& path : paths) items.push_back(operand(posixBase(path)));

  auto tools = archiveCompressTools(format);
  if (!tools) return failed("", std::move(tools.error()));
  // Packed under a hidden name beside the archive and renamed over it once complete: a failed
  // pack then removes only what this call made, never an archive that was there before. The
  // name keeps the format's ending, since zip appends ".zip" to a name without one.
  const std::string ending = format == "zip" ? ".zip" : format == "tar" ? ".tar" : ".tar.gz";
  // For "out.zip" this gives "./.out.zip.kd-", random hex digits and ".zip". The cut at 160 bytes
  // leaves room for the added parts under the 255-byte name limit common to file systems.
  const std::string temporary = operand("." + name.substr(0, 160) + ".kd-" + utils::randomHex(8) + ending);
  std::string pack;
  if (format == "tar") {
    pack = fmt::format("tar -cf {} {}", shellQuoteSingle(temporary), quotedWords(items));
  } else if (format == "zip") {
    pack = fmt::format("zip -r {} {}", shellQuoteSingle(temporary), quotedWords(items));
  } else {
    pack = fmt::format("tar -czf {} {}", shellQuoteSingle(temporary), quotedWords(items));
  }

  LoggedResult installed = InstallDependencies(manager, id, *tools);
  if (!installed.ok()) return installed;
  std::string log = std::move(installed.log);

  // "./" keeps a folder named "-x" from reading as an option of cd and keeps CDPATH out of it;
  // -T keeps a folder of the archive's name from swallowing the archive.
  const std::string qDir = shellQuoteSingle(operand(dir));
  // Each && lets the next step run only after success, so the old archive is replaced only once
  // the pack has ended with status zero. Both names of the mv are relative to the folder just
  // entered.
  auto packed = manager.ExecuteCommandWithTimeout(
      id,
      fmt::format("cd -- {} && {} && mv -f -T -- {} {}", qDir, pack, shellQuoteSingle(temporary),
                  shellQuoteSingle(operand(name))),
      kArchiveLimit);
  // The temporary name is relative, so the clean-up enters the folder again; if that fails, &&
  // keeps rm from running in another folder. The pack's error is returned without a prefix.
  if (!packed) {
    (void)manager.ExecuteCommandWithTimeout(
        id, fmt::format("cd -- {} && rm -f -- {}", qDir, shellQuoteSingle(temporary)), kStepLimit);
    return failed(std::move(log), std::move(packed.error()));
  }
  log += *packed;
  return LoggedResult{std::move(log), std::nullopt};
}

}  // namespace keldaro::files

#include "files/remote_tools.h"

#include <algorithm>

#include <fmt/format.h>

#include "ssh/shell_quote.h"
#include "utils/ascii_space.h"
#include "utils/quote.h"

namespace keldaro::files {
namespace {

using ssh::shellQuoteSingle;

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

RemoteRunner runnerOf(ssh::SSHManager& manager, const std::string& id) {
  return [&manager, id](const std::string& script, std::chrono::nanoseconds limit, std::string* partialOutput) {
    return manager.ExecuteCommandWithTimeout(id, script, limit, partialOutput);
  };
}

}  // namespace

Result<std::vector<std::string>> dependencyTools(const std::vector<std::string>& names) {
  if (names.empty()) return fail("未指定需要安装的工具", ErrorKind::InvalidArgument);
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (std::find(std::begin(kInstallableTools), std::end(kInstallableTools), name) == std::end(kInstallableTools)) {
      return fail("不支持自动安装的工具: " + utils::goQuote(name), ErrorKind::InvalidArgument);
    }
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

Result<std::map<std::string, bool>> checkRemoteDependencies(const std::vector<std::string>& names,
                                                            const RemoteRunner& run) {
  auto tools = dependencyTools(names);
  if (!tools) return fail(std::move(tools.error()));
  // The names are the fixed tool names checked above, so they need no quoting.
  std::string script;
  for (const auto& tool : *tools) {
    script += fmt::format("if command -v {0} >/dev/null 2>&1; then printf '{0}=1\\n'; else printf '{0}=0\\n'; fi\n",
                          tool);
  }
  auto out = run(script, kProbeLimit, nullptr);
  if (!out) return fail(prefixed("检查远端工具失败: ", out.error()));

  std::map<std::string, bool> found;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = utils::trimAsciiSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    if (value == "1" || value == "0") found[std::string(line.substr(0, eq))] = value == "1";
  }
  for (const auto& tool : *tools) {
    if (!found.contains(tool)) return fail(fmt::format("检查远端工具失败: 未返回 {} 的检测结果", tool));
  }
  std::map<std::string, bool> result;
  for (const auto& tool : *tools) result[tool] = found[tool];
  return result;
}

std::string dependencyInstallCommand(const std::vector<std::string>& names) {
  const std::string list = quotedWords(names);
  const std::string unknownManager = shellQuoteSingle(
      "未知的包管理器，无法自动安装依赖，请在终端手动安装: " + joined(names, " "));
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
  auto out = run(dependencyInstallCommand(absent), kInstallLimit, &partial);
  if (!out) {
    return failed(std::move(partial),
                  prefixed(fmt::format("缺少工具 {}，自动补装失败: ", joined(absent, ", ")), out.error()));
  }
  return LoggedResult{fmt::format("已自动补装工具: {}\n{}", joined(absent, ", "), *out), std::nullopt};
}

Result<std::map<std::string, bool>> CheckDependencies(ssh::SSHManager& manager, const std::string& id) {
  return checkRemoteDependencies({"zip", "unzip", "tar", "gzip"}, runnerOf(manager, id));
}

LoggedResult InstallDependencies(ssh::SSHManager& manager, const std::string& id,
                                 const std::vector<std::string>& tools) {
  return ensureRemoteDependencies(tools, runnerOf(manager, id));
}

}  // namespace keldaro::files

#include "files/paste.h"

#include <utility>

#include <fmt/format.h>

#include "utils/ascii_space.h"
#include "utils/posix_path.h"

namespace keldaro::files {
namespace {

constexpr std::string_view kInvalidPaste = "无效的粘贴路径或操作";
constexpr std::string_view kPasteTargetExists = "目标已存在，已跳过且未覆盖";

std::unexpected<Error> refuse(std::string_view reason) {
  Error base = ErrInvalidPaste();
  return fail(Error::around(fmt::format("{}: {}", base.message(), reason), base));
}

bool usableAbsolute(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace

Error ErrInvalidPaste() { return Error(std::string(kInvalidPaste), ErrorKind::InvalidArgument); }

bool IsInvalidPaste(const Error& error) {
  for (const Error* e = &error; e; e = e->cause()) {
    if (e->is(ErrorKind::InvalidArgument) && e->message() == kInvalidPaste && !e->cause()) return true;
  }
  return false;
}

Error ErrPasteTargetExists() { return Error(std::string(kPasteTargetExists), ErrorKind::TargetExists); }

bool IsPasteTargetExists(const Error& error) {
  return error.is(ErrorKind::TargetExists) && error.message() == kPasteTargetExists && !error.cause();
}

Result<std::string> pastePath(std::string_view path, std::string_view homeDir) {
  if (utils::trimAsciiSpace(path).empty() || path.find('\0') != std::string_view::npos) {
    return refuse("路径不能为空或包含 NUL");
  }
  std::string p(path);
  if (p.starts_with('~')) {
    if (p != "~" && !p.starts_with("~/")) return refuse("不支持 ~user 路径");
    if (!usableAbsolute(homeDir)) return refuse("会话主目录不可用");
    p = std::string(homeDir) + p.substr(1);
  }
  if (!p.starts_with('/')) {
    if (!usableAbsolute(homeDir)) return refuse("相对路径需要有效主目录");
    const std::string cleaned = utils::cleanPath(p);
    if (cleaned == "." || cleaned == "..") return refuse("必须指定文件或目录名称");
    p = joinPath(homeDir, p);
  }
  std::string result = utils::cleanPath(p);
  if (result == "/") return refuse("不允许粘贴根目录");
  return result;
}

Result<PastePaths> pastePaths(std::string_view action, std::string_view source, std::string_view destination,
                              std::string_view homeDir) {
  PastePaths paths;
  if (action == "copy") {
    paths.action = PasteAction::Copy;
  } else if (action == "cut") {
    paths.action = PasteAction::Cut;
  } else {
    return refuse("action 必须为 copy 或 cut");
  }
  auto from = pastePath(source, homeDir);
  if (!from) return fail(std::move(from.error()));
  auto to = pastePath(destination, homeDir);
  if (!to) return fail(std::move(to.error()));
  if (*from == *to) return refuse("源与目标不能相同");
  paths.source = std::move(*from);
  paths.destination = std::move(*to);
  return paths;
}

}  // namespace keldaro::files

#pragma once

#include <string>
#include <string_view>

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

}  // namespace keldaro::files

/*
 * Answers three queries about the host machine's disks, folders and home directory as JSON. Each
 * handler makes its one system call first, answers an error and returns, and otherwise sends the
 * result under "success" and "data". The toJson overloads turn one disk or folder entry into an
 * object, and ordered_json keeps their keys in the order written here.
 */
#include "handlers/local.h"

#include "handlers/envelope.h"

#include <nlohmann/json.hpp>

#include "files/file_ops.h"
#include "utils/time_text.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

}  // namespace

ordered_json toJson(const LocalDiskInfo& disk) {
  return ordered_json{{"name", disk.name},   {"size", disk.size},   {"free", disk.free},
                      {"used", disk.used},   {"usage", disk.usage}, {"mountPoint", disk.mountPoint}};
}

ordered_json toJson(const LocalFileEntry& entry) {
  return ordered_json{{"name", entry.name},
                      {"isDir", entry.isDir},
                      {"size", entry.size},
                      {"modTime", utils::rfc3339NanoLocal(entry.modTime)},
                      {"mode", files::fileModeText(entry.mode)}};
}

void GetLocalDisks(http::Context& ctx) {
  auto disks = localDisks();
  if (!disks) return answerFailure(ctx, 500, "获取本地磁盘失败: " + disks.error().message());
  ordered_json data;  // null when no drive qualifies
  // The first push_back turns the null value into an array, so an empty result goes out as null
  // and not as [].
  for (const auto& disk : *disks) data.push_back(toJson(disk));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void ListLocalFiles(http::Context& ctx) {
  // The folder that localFolder returns, not the raw query text, is what gets read and what both
  // error answers echo as "path".
  std::string folder = localFolder(ctx.queryOr("path", ""));
  auto entries = readLocalFolder(folder);
  if (!entries) {
    if (entries.error().is(ErrorKind::PermissionDenied)) {
      return ctx.json(403, ordered_json{{"success", false}, {"message", "拒绝访问: 没有权限访问此目录"}, {"path", folder}});
    }
    return ctx.json(500, ordered_json{{"success", false},
                                      {"message", "读取本地目录失败: " + entries.error().message()},
                                      {"path", folder}});
  }
  ordered_json data;  // null for an empty folder
  for (const auto& entry : *entries) data.push_back(toJson(entry));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void GetUserHome(http::Context& ctx) {
  auto home = userHomeDir();
  if (!home) return answerFailure(ctx, 500, "获取主目录失败: " + home.error().message());
  ctx.json(200, ordered_json{{"success", true}, {"data", *home}});
}

}  // namespace keldaro::handlers

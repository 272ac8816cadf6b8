#include "handlers/local.h"

#include "handlers/envelope.h"

#include <nlohmann/json.hpp>

#include "system/local.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

}  // namespace

void GetLocalDisks(http::Context& ctx) {
  auto disks = system::localDisks();
  if (!disks) return answerFailure(ctx, 500, "获取本地磁盘失败: " + disks.error().message());
  ordered_json data;  // null when no drive qualifies
  for (const auto& disk : *disks) data.push_back(system::toJson(disk));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void ListLocalFiles(http::Context& ctx) {
  std::string folder = system::localFolder(ctx.queryOr("path", ""));
  auto entries = system::readLocalFolder(folder);
  if (!entries) {
    if (entries.error().is(ErrorKind::PermissionDenied)) {
      return ctx.json(403, ordered_json{{"success", false}, {"message", "拒绝访问: 没有权限访问此目录"}, {"path", folder}});
    }
    return ctx.json(500, ordered_json{{"success", false},
                                      {"message", "读取本地目录失败: " + entries.error().message()},
                                      {"path", folder}});
  }
  ordered_json data;  // null for an empty folder
  for (const auto& entry : *entries) data.push_back(system::toJson(entry));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void GetUserHome(http::Context& ctx) {
  auto home = system::userHomeDir();
  if (!home) return answerFailure(ctx, 500, "获取主目录失败: " + home.error().message());
  ctx.json(200, ordered_json{{"success", true}, {"data", *home}});
}

}  // namespace keldaro::handlers

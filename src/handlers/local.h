#pragma once

#include "http/context.h"

namespace keldaro::handlers {

// The workstation the program runs on (system/local.h); no SSH session is involved. Answers:
//   GET /api/v1/system/local-disks        "data" = [LocalDiskInfo], null when no drive qualifies;
//                                         500 "获取本地磁盘失败: ..."
//   GET /api/v1/system/local-files?path   "data" = the folder's entries sorted by name, null for
//                                         an empty folder; 403 "拒绝访问: 没有权限访问此目录" or
//                                         500 "读取本地目录失败: ...", both with "path"
//   GET /api/v1/system/user-home          "data" = the home folder; 500 "获取主目录失败: ..."
void GetLocalDisks(http::Context& ctx);
void ListLocalFiles(http::Context& ctx);
void GetUserHome(http::Context& ctx);

}  // namespace keldaro::handlers

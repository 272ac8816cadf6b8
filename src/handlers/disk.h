#pragma once

#include "http/context.h"
#include "ssh/manager_fwd.h"

namespace keldaro::handlers {

// The disk manager's routes, over the sessions of `manager`. Answers: {"success": bool,
// "message"?, "data"?}. A body that does not bind answers 400 "参数错误: " + the binding error;
// a failed command 500 with the route's prefix and the command's failure ("挂载失败: 会话不存在").
//   GET  /api/v1/disk/blockdevices?sessionId      "data" = [BlockDevice...] or null
//   GET  /api/v1/disk/mounts?sessionId            "data" = [MountEntry...] or null
//   POST /api/v1/disk/mount    {"sessionId", "device", "mountPoint", "fsType", "options", "uuid",
//                               "permanent"}      "挂载成功"; 200 with success true and
//                               "已临时挂载，但写入 /etc/fstab 失败: ..." when only the record failed
//   POST /api/v1/disk/unmount  {"sessionId", "mountPoint", "removeFstab"}   "卸载成功", or
//                               "已卸载，但移除 /etc/fstab 条目失败: ..." likewise
//   GET  /api/v1/disk/symlinks?sessionId&path     "data" = [SymlinkItem...] or null; no path: "/"
//   POST /api/v1/disk/symlink  {"sessionId", "target", "linkPath", "force"}  "软链接创建成功"
//   POST /api/v1/disk/symlink/delete {"sessionId", "linkPath"}  "软链接已删除"; 400
//                               "目标不是符号链接，已拒绝删除" when it is no link
void ListBlockDevices(http::Context& ctx, ssh::SSHManager& manager);
void ListMounts(http::Context& ctx, ssh::SSHManager& manager);
void MountDevice(http::Context& ctx, ssh::SSHManager& manager);
void UnmountDevice(http::Context& ctx, ssh::SSHManager& manager);
void ListSymlinks(http::Context& ctx, ssh::SSHManager& manager);
void CreateSymlink(http::Context& ctx, ssh::SSHManager& manager);
void DeleteSymlink(http::Context& ctx, ssh::SSHManager& manager);

}  // namespace keldaro::handlers

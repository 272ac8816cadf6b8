/*
 * Lists block devices, mounts and symbolic links on a session's host, and changes mounts and links
 * there. Listing handlers read the session id from the query, while changing handlers bind a JSON
 * body; both pass the work to the files or system functions and translate the result into an
 * answer. Mounting and unmounting can succeed in part: when the mount change worked but the
 * /etc/fstab edit did not, the answer is still a success whose message names the failure.
 */
#include "handlers/disk.h"

#include "handlers/envelope.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/disks.h"
#include "http/json_binding.h"
#include "system/disk_manager.h"
#include "utils/result.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

// The unqualified toJson call is resolved by argument-dependent lookup, so each item type supplies
// its own overload from its own namespace.
template <class T>
void answerList(http::Context& ctx, const std::vector<T>& items) {
  ordered_json data;  // null for an empty list
  // The first push_back turns the null value into an array, so a list with entries is an ordinary
  // JSON array.
  for (const auto& item : items) data.push_back(toJson(item));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

struct MountBody {
  std::string sessionId;
  std::string device;
  std::string mountPoint;
  std::string fsType;
  std::string options;
  std::string uuid;
  bool permanent = false;
};
// Session, device and mount point are mandatory; a key left out of the others keeps its default,
// so a mount is temporary unless permanent is sent as true.
const auto kMountFields = http::JsonFields<MountBody>{
    http::field("sessionId", &MountBody::sessionId, http::Required),
    http::field("device", &MountBody::device, http::Required),
    http::field("mountPoint", &MountBody::mountPoint, http::Required),
    http::field("fsType", &MountBody::fsType),
    http::field("options", &MountBody::options),
    http::field("uuid", &MountBody::uuid),
    http::field("permanent", &MountBody::permanent),
};

// removeFstab defaults to false, so an unmount leaves /etc/fstab alone unless the client asks for
// the change.
struct UnmountRequest {
  std::string sessionId;
  std::string mountPoint;
  bool removeFstab = false;
};
const auto kUnmountFields = http::JsonFields<UnmountRequest>{
    http::field("sessionId", &UnmountRequest::sessionId, http::Required),
    http::field("mountPoint", &UnmountRequest::mountPoint, http::Required),
    http::field("removeFstab", &UnmountRequest::removeFstab),
};

struct CreateSymlinkRequest {
  std::string sessionId;
  std::string target;
  std::string linkPath;
  bool force = false;
};
const auto kCreateSymlinkFields = http::JsonFields<CreateSymlinkRequest>{
    http::field("sessionId", &CreateSymlinkRequest::sessionId, http::Required),
    http::field("target", &CreateSymlinkRequest::target, http::Required),
    http::field("linkPath", &CreateSymlinkRequest::linkPath, http::Required),
    http::field("force", &CreateSymlinkRequest::force),
};

struct DeleteSymlinkRequest {
  std::string sessionId;
  std::string linkPath;
};
const auto kDeleteSymlinkFields = http::JsonFields<DeleteSymlinkRequest>{
    http::field("sessionId", &DeleteSymlinkRequest::sessionId, http::Required),
    http::field("linkPath", &DeleteSymlinkRequest::linkPath, http::Required),
};

}  // namespace

void ListBlockDevices(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  // An absent id and an empty one are both refused here, before the host is contacted.
  if (id.empty()) return answerFailure(ctx, 400, "缺少sessionId");
  auto devices = files::ListBlockDevices(manager, id);
  if (!devices) return answerFailure(ctx, 500, "获取块设备失败: " + devices.error().message());
  answerList(ctx, *devices);
}

void ListMounts(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "缺少sessionId");
  auto mounts = files::ListMounts(manager, id);
  if (!mounts) return answerFailure(ctx, 500, "获取挂载信息失败: " + mounts.error().message());
  answerList(ctx, *mounts);
}

void MountDevice(http::Context& ctx, ssh::SSHManager& manager) {
  MountBody req;
  // The helper answers a bad body itself, so the handler just returns; answering again here would
  // write a second response.
  if (!bindOrRefuse(ctx, req, kMountFields)) return;
  // The strings are moved out of req, so from here on they must be read from mount. The session id
  // is not part of the mount request and stays in req for the call below.
  system::MountRequest mount{.device = std::move(req.device),
                             .mountPoint = std::move(req.mountPoint),
                             .fsType = std::move(req.fsType),
                             .options = std::move(req.options),
                             .uuid = std::move(req.uuid),
                             .permanent = req.permanent};
  // Checked here as well as in Mount so that only this refusal answers 400: a failure of the
  // session may carry any kind.
  if (mount.permanent) {
    if (auto r = system::checkFstabFields(mount); !r) return answerFailure(ctx, 400, "参数错误: " + r.error().message());
  }
  auto change = system::Mount(manager, req.sessionId, mount);
  if (!change) return answerFailure(ctx, 500, "挂载失败: " + change.error().message());
  // The device is mounted by now, so this is reported as done with a warning; a failure status
  // would suggest that the mount has to be repeated.
  if (change->fstabFailure) return answerDone(ctx, "已临时挂载，但写入 /etc/fstab 失败: " + change->fstabFailure->message());
  answerDone(ctx, "挂载成功");
}

void UnmountDevice(http::Context& ctx, ssh::SSHManager& manager) {
  UnmountRequest req;
  if (!bindOrRefuse(ctx, req, kUnmountFields)) return;
  if (req.removeFstab) {
    // Only the mount point is known when unmounting, so the other fields keep their defaults for
    // this check. It is copied, not moved, because Unmount still needs it.
    if (auto r = system::checkFstabFields(system::MountRequest{.mountPoint = req.mountPoint}); !r) {
      return answerFailure(ctx, 400, "参数错误: " + r.error().message());
    }
  }
  auto change = system::Unmount(manager, req.sessionId, req.mountPoint, req.removeFstab);
  if (!change) return answerFailure(ctx, 500, "卸载失败: " + change.error().message());
  // As with mounting, the unmount itself is not undone when the fstab edit fails.
  if (change->fstabFailure) return answerDone(ctx, "已卸载，但移除 /etc/fstab 条目失败: " + change->fstabFailure->message());
  answerDone(ctx, "卸载成功");
}

void ListSymlinks(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "缺少sessionId");
  // The path is optional: without it an empty string is passed on, and no 400 is answered.
  auto links = system::ListSymlinks(manager, id, ctx.queryOr("path", ""));
  if (!links) return answerFailure(ctx, 500, "列出软链接失败: " + links.error().message());
  answerList(ctx, *links);
}

void CreateSymlink(http::Context& ctx, ssh::SSHManager& manager) {
  CreateSymlinkRequest req;
  if (!bindOrRefuse(ctx, req, kCreateSymlinkFields)) return;
  // An existing linkPath is not examined here; force is handed on for the system function to act
  // on.
  if (auto r = system::CreateSymlink(manager, req.sessionId, req.target, req.linkPath, req.force); !r) {
    return answerFailure(ctx, 500, "创建软链接失败: " + r.error().message());
  }
  answerDone(ctx, "软链接创建成功");
}

void DeleteSymlink(http::Context& ctx, ssh::SSHManager& manager) {
  DeleteSymlinkRequest req;
  if (!bindOrRefuse(ctx, req, kDeleteSymlinkFields)) return;
  auto removed = system::DeleteSymlink(manager, req.sessionId, req.linkPath);
  // There are three outcomes: an error in the Result itself answers 500, a Result holding false
  // means the path was not a symbolic link and answers 400, and true means the link was removed.
  // The Result must be tested before it is dereferenced.
  if (!removed) return answerFailure(ctx, 500, "删除软链接失败: " + removed.error().message());
  if (!*removed) return answerFailure(ctx, 400, "目标不是符号链接，已拒绝删除");
  answerDone(ctx, "软链接已删除");
}

}  // namespace keldaro::handlers

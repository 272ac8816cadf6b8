/*
 * Uploads files from the machine this program runs on, in two requests. The first shows a file
 * picker and stores the choices as tickets, and the second redeems a ticket by its fileId. That
 * second request checks the session and the source file, opens it, registers a task and hands the
 * open file to the background uploader. Registration comes after the other checks, so a request
 * refused by them leaves no task behind; once a task exists, a failure must also be reported to
 * the registry.
 */
#include "handlers/direct_upload.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "handlers/envelope.h"
#include "http/json_binding.h"
#include "ssh/manager.h"
#include "utils/ascii_space.h"
#include "utils/posix_path.h"
#include "utils/time_text.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

constexpr char kSourceGone[] = "源文件不存在，请重新选择文件";
// Counts the plain name as the first try, so the last name tried ends in "-1000". If that is taken
// too, its error is answered as 500.
constexpr int kMaxIdSuffix = 1000;

struct DirectUploadRequest {
  std::string sessionId;
  std::string path;
  std::string fileId;
  std::string uploadId;
};
// No key is marked Required: the handler checks for empty values itself after trimming, and
// uploadId may be left out.
const auto kDirectUploadFields = http::JsonFields<DirectUploadRequest>{
    http::field("sessionId", &DirectUploadRequest::sessionId),
    http::field("path", &DirectUploadRequest::path),
    http::field("fileId", &DirectUploadRequest::fileId),
    http::field("uploadId", &DirectUploadRequest::uploadId),
};

std::string trimmed(const std::string& text) { return std::string(utils::trimAsciiSpace(text)); }

// The remote file's name: the last element of the ticket's name with "\" read as "/".
std::string remoteName(std::string name) {
  // For example, "docs\2024\a.txt" becomes "docs/2024/a.txt" and yields "a.txt"; a name ending in
  // a separator yields an empty string, which the caller refuses.
  std::replace(name.begin(), name.end(), '\\', '/');
  size_t at = name.rfind('/');
  return at == std::string::npos ? name : name.substr(at + 1);
}

}  // namespace

void PickLocalFiles(http::Context& ctx, transfer::FilePicker& picker, transfer::DirectUploadTickets& tickets) {
  auto picked = picker.pickLocalFiles();
  if (!picked) {
    const Error& error = picked.error();
    // Closing the dialog is a normal outcome, so it answers 200 with a cancelled flag rather than
    // an error status.
    if (transfer::isFilePickCancelled(error)) {
      return ctx.json(200, ordered_json{{"success", false}, {"cancelled", true}, {"message", "已取消选择"}});
    }
    if (transfer::isFilePickUnsupported(error)) {
      return answerFailure(ctx, 400, "当前系统不支持直连上传的文件选择对话框，请在设置中关闭「直连上传」后使用网页转发上传");
    }
    return answerFailure(ctx, 500, "打开文件选择对话框失败: " + error.message());
  }
  auto stored = tickets.store(*picked);
  if (!stored) return answerFailure(ctx, 400, stored.error().message());
  auto files = ordered_json::array();
  // The client is given the ticket's id, name and size, but not the local path, which stays on
  // this side.
  for (const auto& t : *stored) files.push_back(ordered_json{{"fileId", t.fileId}, {"name", t.name}, {"size", t.size}});
  ctx.json(200, ordered_json{{"success", true}, {"data", {{"files", std::move(files)}}}});
}

void DirectUploadFile(http::Context& ctx, const DirectUploadServices& services) {
  DirectUploadRequest req;
  if (!http::bindJson(ctx.body(), req, kDirectUploadFields)) return answerFailure(ctx, 400, "请求参数错误");
  const std::string sessionId = trimmed(req.sessionId);
  const std::string folder = trimmed(req.path);
  std::string fileId = trimmed(req.fileId);
  // A fileId sent as "AB12" is looked up as "ab12"; uploadId keeps its case. The unsigned char
  // parameter matters, because std::tolower is undefined for negative values.
  std::transform(fileId.begin(), fileId.end(), fileId.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string uploadId = trimmed(req.uploadId);
  if (sessionId.empty() || folder.empty() || fileId.empty()) return answerFailure(ctx, 400, "缺少必要参数");
  // A JSON string can hold a NUL through an escape, and C-style path functions would silently stop
  // reading there.
  if (folder.find('\0') != std::string::npos) return answerFailure(ctx, 400, "无效的目标路径");
  if (!services.manager.GetClient(sessionId)) return answerFailure(ctx, 404, "会话不存在");

  auto ticket = services.tickets.load(fileId);
  if (!ticket) return answerFailure(ctx, 404, "源文件不存在或选择已过期，请重新选择文件");
  auto source = transfer::validateLocalSource(ticket->path);
  if (!source) {
    // Any failed validation drops the ticket, so the user has to pick the file again.
    services.tickets.remove(ticket->id);
    if (source.error().is(ErrorKind::NotFound)) return answerFailure(ctx, 404, kSourceGone);
    return answerFailure(ctx, 400, "无法读取源文件: " + source.error().message());
  }
  const std::string name = remoteName(ticket->name);
  if (name.empty() || name == "." || name == "/") return answerFailure(ctx, 400, "无效的文件名");
  const std::string remotePath = utils::cleanPath(folder + "/" + name);

  auto file = transfer::openLocalSource(*source);
  if (!file) {
    const Error& error = file.error();
    if (error.is(ErrorKind::NotFound)) {
      services.tickets.remove(ticket->id);
      return answerFailure(ctx, 404, kSourceGone);
    }
    // The file changed under us since it was validated: the pick no longer stands.
    if (error.is(ErrorKind::InvalidArgument)) {
      services.tickets.remove(ticket->id);
      return answerFailure(ctx, 400, "无法读取源文件: " + error.message());
    }
    // For other errors the ticket is kept, so the same fileId can be tried again.
    return answerFailure(ctx, 500, "无法打开本地文件: " + error.message());
  }

  // A client's own id is its to keep: a clash is answered. A generated one has only second
  // resolution, so uploads started in the same second get a suffix instead of failing.
  std::string taskId = uploadId;
  // Only a placeholder, as a Result needs a starting value; both branches below overwrite it
  // before it is read.
  Result<std::stop_token> cancel = fail("");
  if (!uploadId.empty()) {
    cancel = services.registry.registerUploadTask(taskId, name, source->size);
    if (!cancel && cancel.error().is(ErrorKind::TargetExists)) return answerFailure(ctx, 409, "上传任务 ID 正在使用中");
  } else {
    const std::string base = "up-" + utils::compactLocalTime(std::chrono::system_clock::now());
    for (int n = 1; n <= kMaxIdSuffix; ++n) {
      taskId = n == 1 ? base : base + "-" + std::to_string(n);
      cancel = services.registry.registerUploadTask(taskId, name, source->size);
      // Only a name clash is worth another suffix; success or a different error ends the loop, and
      // the check below sorts them out.
      if (cancel || !cancel.error().is(ErrorKind::TargetExists)) break;
    }
  }
  if (!cancel) return answerFailure(ctx, 500, "启动上传失败: " + cancel.error().message());
  spdlog::info("Starting direct upload: {} (size: {}, task: {})", name, source->size, taskId);

  // The file handle moves to the uploader here, and the stop token from registration goes with it,
  // tying the upload to its registered task.
  auto started = services.uploads.start({.sessionId = sessionId, .remotePath = remotePath, .taskId = taskId,
                                         .name = name, .ticketId = ticket->id, .size = source->size,
                                         .file = std::move(*file), .cancel = *cancel});
  if (!started) {
    // The task is already registered, so it has to be marked failed; otherwise the registry would
    // not learn that no upload began.
    services.registry.failTransfer(taskId, "启动上传失败: " + started.error().message());
    return answerFailure(ctx, 500, "启动上传失败: " + started.error().message());
  }
  ctx.json(200, ordered_json{{"success", true}, {"message", "上传已开始"}, {"data", {{"taskId", taskId}}}});
}

}  // namespace keldaro::handlers

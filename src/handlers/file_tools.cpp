/*
 * Turns the file manager's tool requests into calls on files/ and maps the outcomes to statuses.
 * POST bodies are bound into a request struct through a constant field table, while the GET routes
 * take "sessionId" from the query and check it by hand. Input errors are answered before the
 * operation is called, and a failed operation becomes a 500 unless the handler recognises a more
 * precise case, as PasteFile does. Install and archive go through answerLogged, because their
 * remote log is wanted on success and on failure alike.
 */
#include "handlers/file_tools.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/chmod_mode.h"
#include "files/disks.h"
#include "files/file_ops.h"
#include "files/paste.h"
#include "files/remote_tools.h"
#include "handlers/envelope.h"
#include "http/json_binding.h"
#include "utils/ascii_space.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

// A step that shows its work: the log goes back with the outcome either way.
void answerLogged(http::Context& ctx, const files::LoggedResult& result, const char* done, const char* prefix) {
  if (!result.ok()) {
    ctx.json(500, ordered_json{{"success", false}, {"message", prefix + result.error->message()}, {"output", result.log}});
    return;
  }
  ctx.json(200, ordered_json{{"success", true}, {"message", done}, {"output", result.log}});
}

// True for an empty string and for one made of ASCII white space, so a path of "  " is refused
// just like "".
bool blank(const std::string& text) { return utils::trimAsciiSpace(text).empty(); }

struct PasteRequest {
  std::string sessionId;
  std::string sourcePath;
  std::string destPath;
  std::string action;
};
// Ties the JSON keys to the struct's members. Required concerns the binding alone; PasteFile adds
// the checks for blank strings and for the two known actions.
const auto kPasteFields = http::JsonFields<PasteRequest>{
    http::field("sessionId", &PasteRequest::sessionId, http::Required),
    http::field("sourcePath", &PasteRequest::sourcePath, http::Required),
    http::field("destPath", &PasteRequest::destPath, http::Required),
    http::field("action", &PasteRequest::action, http::Required),
};

// Neither "pattern" nor "keyword" is marked Required, since either one will do; SearchFiles
// refuses a request in which both are empty.
struct SearchRequest {
  std::string sessionId;
  std::string path;
  std::string pattern;
  std::string keyword;
  bool isRegex = false;
};
const auto kSearchFields = http::JsonFields<SearchRequest>{
    http::field("sessionId", &SearchRequest::sessionId, http::Required),
    http::field("path", &SearchRequest::path, http::Required),
    http::field("pattern", &SearchRequest::pattern),
    http::field("keyword", &SearchRequest::keyword),
    http::field("isRegex", &SearchRequest::isRegex),
};

struct InstallRequest {
  std::string sessionId;
  std::vector<std::string> tools;
};
const auto kInstallFields = http::JsonFields<InstallRequest>{
    http::field("sessionId", &InstallRequest::sessionId, http::Required),
    // Required passes an empty list and refuses an absent one.
    http::field("tools", &InstallRequest::tools, http::Required),
};

// One shape for two actions: extract uses source and dest, compress uses files, dest and format.
// That is why the table below requires just the session and the action.
struct ArchiveRequest {
  std::string sessionId;
  std::string action;
  std::vector<std::string> files;
  std::string source;
  std::string dest;
  std::string format;
};
const auto kArchiveFields = http::JsonFields<ArchiveRequest>{
    http::field("sessionId", &ArchiveRequest::sessionId, http::Required),
    http::field("action", &ArchiveRequest::action, http::Required),
    http::field("files", &ArchiveRequest::files),
    http::field("source", &ArchiveRequest::source),
    http::field("dest", &ArchiveRequest::dest),
    http::field("format", &ArchiveRequest::format),
};

// The mode arrives as text and is parsed by the handler, so a JSON number does not match this
// member's type.
struct ChmodRequest {
  std::string sessionId;
  std::string path;
  std::string mode;
  bool recursive = false;
};
const auto kChmodFields = http::JsonFields<ChmodRequest>{
    http::field("sessionId", &ChmodRequest::sessionId, http::Required),
    http::field("path", &ChmodRequest::path, http::Required),
    http::field("mode", &ChmodRequest::mode, http::Required),
    http::field("recursive", &ChmodRequest::recursive),
};

}  // namespace

void PasteFile(http::Context& ctx, ssh::SSHManager& manager) {
  PasteRequest req;
  // The binding error is reduced to a bool: a malformed body, a blank path and an unknown action
  // share one 400 message.
  bool bound = http::bindJson(ctx.body(), req, kPasteFields).has_value();
  if (!bound || blank(req.sessionId) || blank(req.sourcePath) || blank(req.destPath) ||
      (req.action != "copy" && req.action != "cut")) {
    return answerFailure(ctx, 400, "粘贴参数错误");
  }
  // Looked up ahead of the paste so that an unknown session gets its own 404 and does not end in
  // the general 500 below.
  if (!manager.GetClient(req.sessionId)) return answerFailure(ctx, 404, "源会话不存在");
  auto pasted = files::PasteFile(manager, req.sessionId, req.sourcePath, req.destPath, req.action);
  if (!pasted) {
    const Error& e = pasted.error();
    // The two recognised errors are tested before the general case. An existing target gives 409
    // with "skipped", which lets a client pasting several files tell it from a real failure; an
    // invalid paste gives 400 with the operation's text and no prefix.
    if (files::IsPasteTargetExists(e)) {
      return ctx.json(409, ordered_json{{"success", false}, {"skipped", true}, {"message", e.message()}});
    }
    if (files::IsInvalidPaste(e)) return answerFailure(ctx, 400, e.message());
    return answerFailure(ctx, 500, "粘贴失败: " + e.message());
  }
  answerDone(ctx, "粘贴成功");
}

void SearchFiles(http::Context& ctx, ssh::SSHManager& manager) {
  SearchRequest req;
  if (!http::bindJson(ctx.body(), req, kSearchFields)) return answerFailure(ctx, 400, "参数错误");
  // "pattern" wins when both are sent: {"pattern": "a.log", "keyword": "err"} searches for
  // "a.log". The reference points into req, which outlives the search.
  const std::string& text = req.pattern.empty() ? req.keyword : req.pattern;
  if (text.empty()) return answerFailure(ctx, 400, "缺少搜索条件");
  auto hits = files::SearchFiles(manager, req.sessionId, req.path, text, req.isRegex);
  if (!hits) return answerFailure(ctx, 500, "搜索失败: " + hits.error().message());
  // No hits is an empty list, never null: a list is what the caller iterates.
  ordered_json data = ordered_json::array();
  for (const auto& hit : *hits) data.push_back(files::toJson(hit));
  answerData(ctx, std::move(data));
}

void CheckDependencies(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "缺少sessionId");
  auto present = files::CheckDependencies(manager, id);
  if (!present) return answerFailure(ctx, 500, "检查依赖失败: " + present.error().message());
  // Starts as an object so that an empty result is sent as {} and not as null.
  ordered_json data = ordered_json::object();
  for (const auto& [tool, found] : *present) data[tool] = found;
  answerData(ctx, std::move(data));
}

void InstallDependencies(http::Context& ctx, ssh::SSHManager& manager) {
  InstallRequest req;
  if (!http::bindJson(ctx.body(), req, kInstallFields)) return answerFailure(ctx, 400, "参数错误");
  // The tool list is passed on as bound, so an empty list also reaches the operation; whatever
  // comes back, its log is sent as "output".
  answerLogged(ctx, files::InstallDependencies(manager, req.sessionId, req.tools), "安装指令已执行", "安装失败: ");
}

void ArchiveFile(http::Context& ctx, ssh::SSHManager& manager) {
  ArchiveRequest req;
  if (!http::bindJson(ctx.body(), req, kArchiveFields)) return answerFailure(ctx, 400, "参数错误");
  // Actions are compared exactly, case included: "Extract" matches neither branch and ends in the
  // 400 at the bottom.
  if (req.action == "extract") {
    return answerLogged(ctx, files::ExtractFile(manager, req.sessionId, req.source, req.dest), "操作成功", "操作失败: ");
  }
  if (req.action == "compress") {
    // "files" is optional in the table because extract has no use for it, so compress must check
    // it here; an absent list and [] are both refused.
    if (req.files.empty()) return answerFailure(ctx, 400, "未选择文件");
    return answerLogged(ctx, files::CompressFiles(manager, req.sessionId, req.files, req.dest, req.format), "操作成功",
                        "操作失败: ");
  }
  answerFailure(ctx, 400, "未知操作");
}

void GetDisks(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "缺少sessionId");
  auto disks = files::GetDisks(manager, id);
  if (!disks) return answerFailure(ctx, 500, "获取磁盘信息失败: " + disks.error().message());
  ordered_json data = nullptr;  // no rows: null, as the other lists of the file manager
  // push_back turns a null JSON value into an array on the first call, so one disk gives [disk]
  // and no disk leaves null.
  for (const auto& disk : *disks) data.push_back(files::toJson(disk));
  answerData(ctx, std::move(data));
}

void Chmod(http::Context& ctx, ssh::SSHManager& manager) {
  ChmodRequest req;
  if (auto bound = http::bindJson(ctx.body(), req, kChmodFields); !bound) {
    return answerFailure(ctx, 400, "参数错误: " + bound.error().message());
  }
  // Parsed before the session is used: a mode that cannot be read is the caller's error and
  // answers 400 without any remote work.
  auto mode = files::parseChmodMode(req.mode);
  if (!mode) return answerFailure(ctx, 400, mode.error().message());
  // From here on a failure belongs to the operation and not to the input, hence the 500 and the
  // prefix.
  if (auto r = files::Chmod(manager, req.sessionId, req.path, *mode, req.recursive); !r) {
    return answerFailure(ctx, 500, "修改权限失败: " + r.error().message());
  }
  answerDone(ctx, "权限已修改");
}

}  // namespace keldaro::handlers

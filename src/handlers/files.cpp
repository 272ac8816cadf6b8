/*
 * Serves the basic remote file routes, each handler turning its input into one call on files/ and
 * the result into the shared envelope. GET routes read the query and refuse empty values
 * themselves; POST routes bind the body through a field table. Either check comes before the call,
 * so a refused request does not reach the session. Failures of the operations pass through
 * answerOpFailure, which picks 400 or 500 from the error's kind. GetFileContent is the exception
 * on the way out: it writes its JSON text directly to spare memory.
 */
#include "handlers/files.h"

#include "handlers/envelope.h"

#include <string>

#include <nlohmann/json.hpp>

#include "http/json_binding.h"
#include "files/file_ops.h"
#include "utils/json_text.h"
#include "utils/result.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

// A path the file operations refuse (one holding a NUL byte) is the caller's to fix: 400; any
// other failure 500.
void answerOpFailure(http::Context& ctx, std::string_view prefix, const Error& error) {
  // The status depends on the error's kind alone, not its text, so an operation must report bad
  // input as InvalidArgument for the caller to see a 400. The prefix is added in both cases.
  answerFailure(ctx, error.kind() == ErrorKind::InvalidArgument ? 400 : 500, std::string(prefix) + error.message());
}

// "content" is not marked Required in the table below: a body without it leaves the string empty,
// and the save goes ahead with empty text.
struct SaveRequest {
  std::string sessionId;
  std::string path;
  std::string content;
};
const auto kSaveFields = http::JsonFields<SaveRequest>{
    http::field("sessionId", &SaveRequest::sessionId, http::Required),
    http::field("path", &SaveRequest::path, http::Required),
    http::field("content", &SaveRequest::content),
};

struct PathRequest {
  std::string sessionId;
  std::string path;
};
const auto kDeleteFields = http::JsonFields<PathRequest>{
    http::field("sessionId", &PathRequest::sessionId, http::Required),
    http::field("path", &PathRequest::path, http::Required),
};

// Two ways to ask for a folder, "type" and "isDir", both optional; with neither, CreateFile makes
// a plain file.
struct CreateRequest {
  std::string sessionId;
  std::string path;
  std::string type;
  bool isDir = false;
};
const auto kCreateFields = http::JsonFields<CreateRequest>{
    http::field("sessionId", &CreateRequest::sessionId, http::Required),
    http::field("path", &CreateRequest::path, http::Required),
    http::field("type", &CreateRequest::type),
    http::field("isDir", &CreateRequest::isDir),
};

struct RenameRequest {
  std::string sessionId;
  std::string oldPath;
  std::string newPath;
};
const auto kRenameFields = http::JsonFields<RenameRequest>{
    http::field("sessionId", &RenameRequest::sessionId, http::Required),
    http::field("oldPath", &RenameRequest::oldPath, http::Required),
    http::field("newPath", &RenameRequest::newPath, http::Required),
};

struct CopyRequest {
  std::string sessionId;
  std::string sourcePath;
  std::string destPath;
};
const auto kCopyFields = http::JsonFields<CopyRequest>{
    http::field("sessionId", &CopyRequest::sessionId, http::Required),
    http::field("sourcePath", &CopyRequest::sourcePath, http::Required),
    http::field("destPath", &CopyRequest::destPath, http::Required),
};

}  // namespace

void ListFiles(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "sessionId required");
  // An absent path is passed on as an empty string and is not refused, unlike in the content and
  // stat routes, where a path is needed.
  auto files = files::ListFiles(manager, id, ctx.queryOr("path", ""));
  if (!files) return answerOpFailure(ctx, "list failed: ", files.error());
  ordered_json data;  // null for an empty folder
  // The first push_back makes the null value an array: two entries give [a, b], while an empty
  // folder skips the loop and stays null.
  for (const auto& f : *files) data.push_back(files::toJson(f));
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void GetFileContent(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  std::string path = ctx.queryOr("path", "");
  if (id.empty() || path.empty()) return answerFailure(ctx, 400, "params required");
  auto content = files::ReadFile(manager, id, path);
  if (!content) return answerOpFailure(ctx, "read failed: ", content.error());
  // The answer's text is made here in one allocation of its exact size, not through a JSON value
  // and its encoding: with files of up to 10 MiB read by several clients at once, every extra
  // copy counts. Escaped as every answer is: bytes that are not UTF-8 leave as U+FFFD.
  constexpr std::string_view kHead = R"({"success":true,"data":)";
  std::string answer;
  // The 1 is for the closing brace. For the content hi the head takes 23 bytes, the quoted string
  // 4 and the brace 1, 28 in total. The length must be counted by the same escaping rules that
  // appendJsonString applies, or the string would have to grow and copy itself.
  answer.reserve(kHead.size() + utils::jsonStringLength(*content) + 1);
  answer += kHead;
  utils::appendJsonString(answer, *content);
  answer += '}';
  *content = std::string();  // not held while the answer is sent
  // The text is already complete JSON, so it is sent as raw data with the JSON content type;
  // passing it to ctx.json would encode it a second time as a string.
  ctx.data(200, "application/json; charset=utf-8", answer);
}

void SaveFileContent(http::Context& ctx, ssh::SSHManager& manager) {
  SaveRequest req;
  // The binding error's detail is dropped here and in the other POST handlers of these routes; the
  // client sees "bad request" and nothing more.
  if (!http::bindJson(ctx.body(), req, kSaveFields)) return answerFailure(ctx, 400, "bad request");
  if (auto r = files::SaveFile(manager, req.sessionId, req.path, req.content); !r) {
    return answerOpFailure(ctx, "save failed: ", r.error());
  }
  answerDone(ctx, "saved");
}

void DeleteFile(http::Context& ctx, ssh::SSHManager& manager) {
  PathRequest req;
  if (!http::bindJson(ctx.body(), req, kDeleteFields)) return answerFailure(ctx, 400, "bad request");
  // One call serves whatever the path names; the request does not say whether it is a file or a
  // folder.
  if (auto r = files::Remove(manager, req.sessionId, req.path); !r) {
    return answerOpFailure(ctx, "delete failed: ", r.error());
  }
  answerDone(ctx, "deleted");
}

void CreateFile(http::Context& ctx, ssh::SSHManager& manager) {
  CreateRequest req;
  if (!http::bindJson(ctx.body(), req, kCreateFields)) return answerFailure(ctx, 400, "bad request");
  // Either sign is enough: {"type": "file", "isDir": true} makes a folder. Any other type, such as
  // "Dir" or "directory", makes a file unless isDir is true.
  bool dir = req.type == "dir" || req.isDir;
  auto r = dir ? files::CreateDir(manager, req.sessionId, req.path) : files::CreateFile(manager, req.sessionId, req.path);
  if (!r) return answerOpFailure(ctx, "create failed: ", r.error());
  answerDone(ctx, "created");
}

void RenameFile(http::Context& ctx, ssh::SSHManager& manager) {
  RenameRequest req;
  if (!http::bindJson(ctx.body(), req, kRenameFields)) return answerFailure(ctx, 400, "bad request");
  // Both paths belong to the same session, so a rename cannot move anything between hosts.
  if (auto r = files::Rename(manager, req.sessionId, req.oldPath, req.newPath); !r) {
    return answerOpFailure(ctx, "rename failed: ", r.error());
  }
  answerDone(ctx, "renamed");
}

void CopyFile(http::Context& ctx, ssh::SSHManager& manager) {
  CopyRequest req;
  if (!http::bindJson(ctx.body(), req, kCopyFields)) return answerFailure(ctx, 400, "bad request");
  // Source and destination are paths on one session's host. Unlike the paste route, this one has
  // no separate answer for an existing target: a failure is 400 or 500 by its kind.
  if (auto r = files::Copy(manager, req.sessionId, req.sourcePath, req.destPath); !r) {
    return answerOpFailure(ctx, "copy failed: ", r.error());
  }
  answerDone(ctx, "copied");
}

void GetFileStat(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  std::string path = ctx.queryOr("path", "");
  if (id.empty() || path.empty()) return answerFailure(ctx, 400, "params required");
  auto info = files::Stat(manager, id, path);
  if (!info) return answerOpFailure(ctx, "stat failed: ", info.error());
  // "data" is a single object here, so there is no null case as in the folder listing; a path that
  // cannot be examined is answered above as a failure.
  ctx.json(200, ordered_json{{"success", true}, {"data", files::toJson(*info)}});
}

}  // namespace keldaro::handlers

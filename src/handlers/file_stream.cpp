/*
 * Moves a file between an HTTP request and a remote host without holding the whole file in memory.
 * An upload reads the form in order: text fields are gathered until the file part turns up, then
 * runStreamUpload pulls that part's bytes through PartSource. A download opens the remote file and
 * hands it to serveContent through RemoteSource, which reads at whatever offset is asked for. Both
 * adapters only borrow what they wrap, so the part, the form reader and the open file must stay
 * alive until the transfer call returns.
 */
#include "handlers/file_stream.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "files/remote_content.h"
#include "files/upload.h"
#include "handlers/envelope.h"
#include "http/content.h"
#include "http/content_disposition.h"
#include "http/multipart.h"
#include "transfer/stream_upload.h"
#include "utils/ascii_space.h"
#include "utils/posix_path.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

constexpr char kMissingParameters[] = "缺少必要参数";
// What a form field's value may take; the rest of the part is skipped.
constexpr std::size_t kMaxFieldValue = 1 << 20;

// What the form has supplied so far. An absent text field and an empty one look the same here, and
// fileSize stays 0 when the field is missing or does not parse.
struct UploadFields {
  std::string sessionId;
  std::string path;
  int64_t fileSize = 0;
  std::string uploadId;
};

// A decimal signed 64-bit integer, sign allowed, nothing else around it.
std::optional<int64_t> parseSize(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so the plus is dropped first: "+42" is read as
  // 42.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must end exactly at the end of the text: "12MB" stops after "12" and gives nullopt,
  // as does "9223372036854775808", one past the largest int64_t.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The part's first kMaxFieldValue bytes, trimmed. Grows with what comes: a field is short.
Result<std::string> readFieldValue(http::Part& part) {
  std::string value;
  char buf[16 * 1024];
  // The read size shrinks to what is left under the cap, so the value cannot overshoot it; with
  // full 16 KiB reads, 64 of them reach the 1 MiB limit. A longer value is cut there and not
  // reported as an error.
  while (value.size() < kMaxFieldValue) {
    auto n = part.read(std::span<char>(buf, std::min(sizeof buf, kMaxFieldValue - value.size())));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    value.append(buf, *n);
  }
  return std::string(utils::trimAsciiSpace(value));
}

// Unknown names are ignored. A repeated field overwrites the earlier value, except that a fileSize
// that does not parse leaves the previous number in place.
void takeField(UploadFields& fields, const std::string& name, std::string value) {
  if (name == "sessionId") {
    fields.sessionId = std::move(value);
  } else if (name == "path") {
    fields.path = std::move(value);
  } else if (name == "fileSize") {
    if (auto size = parseSize(value)) fields.fileSize = *size;
  } else if (name == "uploadId") {
    fields.uploadId = std::move(value);
  }
}

// The file part as the upload's source: its bytes as they arrive, an early end of the body
// failing the read.
class PartSource final : public files::ByteSource {
 public:
  explicit PartSource(http::Part& part) : part_(part) {}
  [[nodiscard]] Result<size_t> read(std::span<char> buf) override { return part_.read(buf); }

 private:
  // Borrowed: reading advances the part itself, so the bytes can be taken once and there is no way
  // back to the start.
  http::Part& part_;
};

// Lets serveContent read an open remote file by offset, which is what answering a range needs. It
// neither opens nor closes the file; DownloadFile does both.
class RemoteSource final : public http::ContentSource {
 public:
  explicit RemoteSource(files::RemoteFileContent& content) : content_(content) {}
  uint64_t size() const override { return content_.size(); }
  [[nodiscard]] Result<std::size_t> readAt(uint64_t offset, std::span<char> buf) override {
    return content_.readAt(offset, buf);
  }

 private:
  files::RemoteFileContent& content_;
};

}  // namespace

// The checks run before the transfer starts, so a request refused with 400 creates no upload task.
void UploadFile(http::Context& ctx, ssh::SSHManager& manager, transfer::TransferRegistry& registry) {
  auto boundary = http::multipartBoundary(ctx.header("Content-Type"));
  if (!boundary) return answerFailure(ctx, 400, "解析上传请求失败: " + boundary.error().message());
  http::MultipartReader reader(ctx.body(), *boundary);

  UploadFields fields;
  std::optional<http::Part> filePart;
  while (!filePart) {
    auto part = reader.nextPart();
    if (!part) return answerFailure(ctx, 400, "读取上传数据失败: " + part.error().message());
    if (!*part) return answerFailure(ctx, 400, "未找到上传文件");
    // A part with a file name is taken as the file whatever its field is called; one without a
    // file name counts if the field is called "file", and then still has to pass the name check
    // below.
    if (!(*part)->fileName().empty() || (*part)->formName() == "file") {
      filePart = std::move(**part);
      // The loop ends with the file part's body still unread. Asking the reader for another part
      // here would move past the bytes that PartSource has yet to deliver.
      break;
    }
    auto value = readFieldValue(**part);
    if (!value) return answerFailure(ctx, 400, "读取上传数据失败: " + value.error().message());
    takeField(fields, (*part)->formName(), std::move(*value));
  }

  // Checked once the file part is reached, so a "sessionId" or "path" placed after the file in the
  // form counts as missing.
  if (fields.sessionId.empty() || fields.path.empty()) return answerFailure(ctx, 400, kMissingParameters);
  const std::string name = transfer::uploadFileName(filePart->fileName());
  if (name.empty()) return answerFailure(ctx, 400, "无效的文件名");

  // The client may choose the task id through "uploadId" and so know it while the upload runs;
  // otherwise one is made here and first reaches the client in the success answer.
  transfer::StreamUpload upload{
      .sessionId = fields.sessionId,
      .remotePath = utils::cleanPath(fields.path + "/" + name),
      .name = name,
      .taskId = fields.uploadId.empty() ? transfer::newUploadTaskId(std::chrono::system_clock::now()) : fields.uploadId,
      .fileSize = fields.fileSize,
  };
  PartSource source(*filePart);
  auto outcome = transfer::runStreamUpload(manager, registry, upload, source);
  // Refused, Cancelled and Failed answer inside the switch; Completed leaves it for the success
  // answer below. A cancel is a 200, so clients must look at "success" and not at the status
  // alone.
  switch (outcome.end) {
    case transfer::StreamUploadEnd::Refused:
      return answerFailure(ctx, 409, "上传任务仍在进行中: " + upload.taskId);
    case transfer::StreamUploadEnd::Cancelled:
      return ctx.json(200, ordered_json{{"success", false}, {"cancelled", true}, {"message", "上传已取消"}});
    case transfer::StreamUploadEnd::Failed:
      return answerFailure(ctx, 500, "上传失败: " + outcome.error.message());
    case transfer::StreamUploadEnd::Completed:
      break;
  }
  ctx.json(200, ordered_json{{"success", true}, {"message", "上传成功"}, {"data", {{"taskId", upload.taskId}}}});
}

void DownloadFile(http::Context& ctx, ssh::SSHManager& manager) {
  const std::string sessionId = ctx.queryOr("sessionId", "");
  const std::string path = ctx.queryOr("path", "");
  if (sessionId.empty() || path.empty()) return answerFailure(ctx, 400, kMissingParameters);
  spdlog::info("Starting download: {}", path);

  // Opened before any header is set, so a failure can still be answered as JSON with status 500.
  auto content = files::RemoteFileContent::open(manager, sessionId, path);
  if (!content) {
    spdlog::error("DownloadFile error: failed to open file: {}", content.error().message());
    return answerFailure(ctx, 500, "打开文件失败: " + content.error().message());
  }
  // Must come before serveContent, which sends the response along with the headers set so far.
  ctx.responseHeaders().set("Content-Disposition", http::attachmentDisposition(content->name()));
  RemoteSource source(*content);
  const auto modTime = std::chrono::system_clock::time_point(std::chrono::seconds(content->modTime()));
  http::serveContent(ctx, content->name(), modTime, source);
  // The response has already been handled by now, so a failed close can no longer change the
  // answer and is just logged.
  if (auto closed = content->close(); !closed) {
    spdlog::debug("[Files] closing {} after its download: {}", path, closed.error().message());
  }
}

}  // namespace keldaro::handlers

#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace keldaro::http {

class Context;

// Bytes that can be read at any offset: what serveContent answers ranges from.
// Thread safety: serveContent calls it from the one request's thread only.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // The total length; must not change while an answer is being served.
  virtual uint64_t size() const = 0;
  // Reads up to buf.size() bytes at `offset` into `buf`; 0 only at or past the end.
  [[nodiscard]] virtual Result<std::size_t> readAt(uint64_t offset, std::span<char> buf) = 0;
};

// A local file opened for reading. Reads go through pread(2), so there is no shared position and
// nothing is held in memory. Size and modification time are those at open time.
class FileSource final : public ContentSource {
 public:
  // Opens `path` read-only. NotFound when it or a folder on the way does not exist, Failed (with
  // the system's reason) otherwise. A folder opens too: check isRegular() before serving it.
  [[nodiscard]] static Result<FileSource> open(const std::filesystem::path& path);

  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  uint64_t size() const override { return size_; }
  [[nodiscard]] Result<std::size_t> readAt(uint64_t offset, std::span<char> buf) override;
  std::chrono::system_clock::time_point modTime() const { return modTime_; }
  // True iff the file is a regular file (not a folder, device, pipe or socket).
  bool isRegular() const { return regular_; }

 private:
  friend Result<FileSource> openFileSource(int fd);
  FileSource(int fd, uint64_t size, std::chrono::system_clock::time_point modTime, bool regular)
      : fd_(fd), size_(size), modTime_(modTime), regular_(regular) {}

  int fd_ = -1;
  uint64_t size_ = 0;
  std::chrono::system_clock::time_point modTime_;
  bool regular_ = false;
};

// Takes ownership of the open descriptor `fd` (closed on failure too) and reads its size, time
// and kind.
[[nodiscard]] Result<FileSource> openFileSource(int fd);

// Answers the request with `source`, the way browsers, download tools and media players expect:
//  - Content-Type: one already set on the answer stays; else from the extension of `name`; else
//    sniffed from the first 512 bytes.
//  - Last-Modified from `modTime` unless it is absent or the Unix epoch; If-Match,
//    If-Unmodified-Since (412), If-None-Match, If-Modified-Since (304 for GET and HEAD) and
//    If-Range are checked to the second, against the answer's ETag header when the caller set one.
//  - Range: one range gives 206 with Content-Range, several give 206 multipart/byteranges; a
//    malformed header or one no range of which overlaps gives 416; ranges adding up to more than
//    the whole are ignored (200).
//  - Accept-Ranges: bytes on 200, 206 and 416; Content-Length on 200 and 206 unless the caller
//    set a Content-Encoding. HEAD gets the same head and no body.
// Error answers are plain text ending in "\n". The body is streamed in 32 KiB pieces; a read
// failure in the middle cuts the answer short and is recorded with ctx.addError().
// REQUIRES: nothing of the answer has been written yet.
void serveContent(Context& ctx, std::string_view name, std::optional<std::chrono::system_clock::time_point> modTime,
                  ContentSource& source);

// Serves the local file `path` with serveContent, using its name and modification time.
// A plain-text error answer: `text` and a line feed, as text/plain; charset=utf-8 with
// X-Content-Type-Options: nosniff.
void httpError(Context& ctx, std::string_view text, int status);

// A missing file gives 404 "404 page not found", one we may not read 403 "403 Forbidden". A
// folder, or anything else that is not a regular file, also gives 404: listing folders is left to
// callers that want it. A request path with a ".." segment gives 400 "invalid URL path".
void serveFile(Context& ctx, const std::filesystem::path& path);

// One byte range of a Range header resolved against a size.
struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

enum class RangeError {
  Invalid,    // the header is malformed: 416 "invalid range"
  NoOverlap,  // every range starts at or past the end: 416 "invalid range: failed to overlap"
};

// Reads a Range header ("bytes=0-99, 200-, -50") against content of `size` bytes. "" gives no
// ranges. Specs that start past the end are dropped; ends past the end are clipped; "-n" is the
// last n bytes (all of them when n exceeds the size). Empty specs between commas are skipped.
[[nodiscard]] std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header, uint64_t size);

}  // namespace keldaro::http

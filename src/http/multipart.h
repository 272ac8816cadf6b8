#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_stream.h"
#include "http/headers.h"
#include "utils/result.h"

namespace keldaro::http {

// multipart/form-data bodies (RFC 7578), read either as a stream of parts (MultipartReader) or
// whole into a buffered form with large files spilled to disk (readMultipartForm).
//
// Malformed or oversized input fails with ErrorKind::InvalidArgument (answer 400); a failure of
// the body stream itself comes back with the stream's own error.

// Bytes of one part's header block, blank line included; beyond it the body is refused.
inline constexpr std::size_t kMaxPartHeaderBytes = 10000;
// What Part::readString() accepts by default: a text field, not a file.
inline constexpr std::size_t kMaxFieldBytes = 10 << 20;
// Parts a buffered form accepts: each one costs memory even when empty.
inline constexpr std::size_t kMaxFormParts = 1000;
// Extra room for non-file values on top of readMultipartForm's maxMemory.
inline constexpr std::size_t kFormValueAllowance = 10 << 20;

// The boundary of a "multipart/form-data; boundary=..." Content-Type. The media type and the
// parameter names compare case-insensitively; the value may be a token or a quoted string.
// Fails with "request Content-Type isn't multipart/form-data" for any other (or malformed)
// Content-Type and with "no multipart boundary param in Content-Type" when the boundary is missing
// or empty.
[[nodiscard]] Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader;
namespace detail {
class FormBuilder;
}  // namespace detail

// One part of a multipart body: its headers and, through read(), its body.
//
// A Part is a handle into its MultipartReader: it must not outlive it, and it is finished by the
// reader's next nextPart() call, after which read() fails.
class Part {
 public:
  Part(Part&&) noexcept = default;
  Part& operator=(Part&&) noexcept = default;
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  const Headers& headers() const { return headers_; }
  // The "name" parameter of a "form-data" Content-Disposition, else "".
  const std::string& formName() const { return formName_; }
  // The base name of the Content-Disposition "filename" ("dir/a.txt" -> "a.txt"), "" when there is
  // none. Only '/' separates directories, as on the server's file system, so a backslash stays
  // part of the name. The result can still be "." or "..": check it before joining it to a path.
  const std::string& fileName() const { return fileName_; }

  // Reads the next bytes of the part's body into buf; returns 0 at the part's end (or when buf is
  // empty). A body cut short fails with an "unexpected EOF" error.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buf);
  // The rest of the body as a string, failing with ErrorKind::InvalidArgument once it exceeds
  // `limit` bytes: for text fields.
  [[nodiscard]] Result<std::string> readString(std::size_t limit = kMaxFieldBytes);

 private:
  friend class MultipartReader;
  Part(MultipartReader* reader, std::uint64_t serial, Headers headers);

  MultipartReader* reader_;
  std::uint64_t serial_;  // which of the reader's parts this is
  Headers headers_;
  std::string formName_;
  std::string fileName_;
};

// Reads a multipart body part by part, in memory bounded by a 64 KiB buffer (plus the boundary's
// length) whatever the parts' sizes.
//
// Accepts a preamble before the first boundary, spaces and tabs after a boundary, an epilogue after
// the closing boundary (never read), and lines ended by LF alone when the first boundary line is.
// Content-Transfer-Encoding is not decoded (RFC 7578 deprecates it and browsers never send it).
//
// Example:
//   auto boundary = multipartBoundary(ctx.header("Content-Type"));
//   if (!boundary) ...;
//   MultipartReader reader(ctx.body(), *boundary);
//   while (true) {
//     auto part = reader.nextPart();
//     if (!part) ...;           // malformed body or transport failure
//     if (!*part) break;        // closing boundary
//     ... (*part)->read(buf) until it returns 0 ...
//   }
//
// Not thread-safe; `body` must outlive the reader. After a failure every call fails the same way.
class MultipartReader {
 public:
  // `boundary` as multipartBoundary() returns it, without the leading "--".
  MultipartReader(BodyStream& body, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;
  ~MultipartReader();

  // The next part, or nullopt after the closing boundary. Skips what is left of the current part.
  [[nodiscard]] Result<std::optional<Part>> nextPart();

 private:
  friend class Part;
  enum class Stage { Preamble, Body, Done, Failed };
  enum class Line { NextPart, Closing, Other };

  // Copies up to `size` body bytes of part `serial` to out, or skips them when out is null.
  [[nodiscard]] Result<std::size_t> readBody(std::uint64_t serial, char* out, std::size_t size);
  // Finds how much of the buffer is body (bodyAhead_) and whether the delimiter follows it.
  void scan();
  // Reads more of the body into the buffer; false at its end.
  [[nodiscard]] Result<bool> fill();
  // Fills until `n` bytes are buffered; false when the body ends first.
  [[nodiscard]] Result<bool> ensure(std::size_t n);
  // Skips to the first boundary line; false when it is the closing one.
  [[nodiscard]] Result<bool> skipPreamble();
  // Reads what follows "--boundary": padding and a line break, or "--".
  [[nodiscard]] Result<Line> readAfterBoundary(bool first);
  [[nodiscard]] Result<Headers> readHeaders();
  // Records `error` so that later calls fail the same way, and returns it.
  std::unexpected<Error> failWith(Error error);

  BodyStream& body_;
  std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;     // "\r\n--" + boundary ("\n--" + boundary in LF mode)
  std::size_t capacity_;
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
  bool eof_ = false;
  Stage stage_ = Stage::Preamble;
  std::uint64_t serial_ = 0;    // of the current part; 0 before the first
  std::size_t bodyAhead_ = 0;   // unread bytes at begin_ known to be body, not delimiter
  bool partEnded_ = false;      // the delimiter sits at begin_ + bodyAhead_
  std::size_t delimiterSize_ = 0;  // of that delimiter: shorter at the very start of a body
  bool bodyStart_ = false;      // nothing of the current part's body has been read yet
  Error error_;
};

// One uploaded file of a MultipartForm. Valid while the form that made it lives.
class FileHeader {
 public:
  class Reader;

  const std::string& fileName() const { return fileName_; }
  const Headers& headers() const { return headers_; }
  std::uint64_t size() const { return size_; }
  // True iff the content is held in memory rather than in a temporary file.
  bool inMemory() const { return tempFile_.empty(); }
  // The temporary file holding the content, "" when in memory.
  const std::filesystem::path& tempFile() const { return tempFile_; }

  // Opens the content for reading. Fails with ErrorKind::NotFound once the form has removed its
  // temporary files; a reader opened before that keeps reading.
  [[nodiscard]] Result<Reader> open() const;

 private:
  friend class detail::FormBuilder;

  std::string fileName_;
  Headers headers_;
  std::uint64_t size_ = 0;
  std::shared_ptr<const std::string> content_;  // when in memory
  std::filesystem::path tempFile_;              // when spilled
};

// Reads a FileHeader's content from memory or from its temporary file. Owns its descriptor.
class FileHeader::Reader {
 public:
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Reads the next bytes into buf; returns 0 at the end.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buf);
  std::uint64_t size() const { return size_; }

 private:
  friend class FileHeader;
  Reader(std::shared_ptr<const std::string> content, int fd, std::uint64_t size)
      : content_(std::move(content)), fd_(fd), size_(size) {}

  std::shared_ptr<const std::string> content_;
  std::size_t pos_ = 0;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A whole multipart/form-data body: text values and files, files in memory while their total
// stays within the maxMemory given to readMultipartForm and in temporary files beyond it. Removes
// its temporary files when destroyed. Moves hand the files over; not thread-safe.
class MultipartForm {
 public:
  using Values = std::map<std::string, std::vector<std::string>, std::less<>>;
  using Files = std::map<std::string, std::vector<FileHeader>, std::less<>>;

  MultipartForm() = default;
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  ~MultipartForm();

  // Each field name's values in the order they came.
  const Values& values() const { return values_; }
  // Each field name's files in the order they came.
  const Files& files() const { return files_; }
  // The first value of `name`, "" when absent.
  std::string_view value(std::string_view name) const;
  // The first file of `name`, null when absent.
  const FileHeader* file(std::string_view name) const;

  // Removes the temporary files now. Readers already open keep working; open() then fails.
  [[nodiscard]] Result<void> removeAll();

 private:
  friend class detail::FormBuilder;

  Values values_;
  Files files_;
  std::vector<std::filesystem::path> tempFiles_;
};

// Reads the whole body of a multipart/form-data request with Content-Type `contentType`.
//
// Parts without a form name are skipped. Parts with a file name are files: in memory while the
// files held in memory total at most `maxMemory` bytes, otherwise each in a temporary file of its
// own in the system temp folder (mode 0600). Other parts are values, which together may take
// `maxMemory` + kFormValueAllowance bytes. Beyond that, or beyond kMaxFormParts parts, the form
// fails with "multipart: message too large". On failure no temporary file is left behind.
[[nodiscard]] Result<MultipartForm> readMultipartForm(BodyStream& body, std::string_view contentType,
                                                     std::size_t maxMemory = 32 << 20);

}  // namespace keldaro::http

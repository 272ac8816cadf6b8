/*
 * Parses a multipart/form-data body as a stream and can collect it into a form. Everything is read
 * through one buffer, whose unread bytes lie between begin_ and end_; scan() decides how many of
 * them are surely body text, and only those are handed out. Parts read through their reader, so
 * they must be used in order: nextPart() discards what is left of the current one, and a serial
 * number refuses reads through an older one. FormBuilder runs that loop, keeping content in memory
 * within budgets and moving files that do not fit to temporary files, which the form deletes.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/ascii_space.h"
#include "utils/file_io.h"
#include "utils/unique_fd.h"

namespace keldaro::http {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// Also the most by which readUpTo() can overshoot its limit.
constexpr std::size_t kCopyChunk = 32 * 1024;

std::unexpected<Error> invalid(std::string message) {
  return fail(std::move(message), ErrorKind::InvalidArgument);
}

std::unexpected<Error> tooLarge() { return invalid("multipart: message too large"); }

// ENOENT gets its own kind, so a caller opening an upload whose temporary file has been removed
// can tell that from other failures.
Error errnoError(std::string_view context, int err) {
  return Error(fmt::format("{}: {}", context, std::generic_category().message(err)),
               err == ENOENT ? ErrorKind::NotFound : ErrorKind::Failed);
}

// ---- media types and their parameters (RFC 2045 and 2231), for Content-Type and
// Content-Disposition ----

bool isTSpecial(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

// Space, control bytes and non-ASCII bytes end a token. '*', '%' and the apostrophe do not, so
// both "filename*" and an unquoted "UTF-8''%E4%BD%A0.txt" are single tokens.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && utils::isAsciiSpace(s.front())) s.remove_prefix(1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes the longest run of token characters off the front of `s`. An empty result means there was
// none, and `s` is then unchanged.
std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string. Inside quotes a backslash escapes only a tspecial: old browsers
// send Windows paths ("C:\dir\a.txt") unescaped, and no sender escapes a letter on purpose.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // The backslash is itself a tspecial, so a doubled one yields one: "a\\b" in the header
    // becomes a\b, while "a\b" stays as it is.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    // A quoted value may not run over a line break.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "utf-8'lang'%E4%BD%A0.txt" -> "你.txt"; nullopt for other charsets or bad escapes.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  // Only the first two apostrophes separate charset, language and text; later ones belong to the
  // text. The language is dropped.
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both hex digits must be there: in "%4" the escape starts at 0 and the size is 2, so 0 + 2 >=
    // 2 refuses it.
    if (i + 2 >= v.size()) return std::nullopt;
    int hi = hexValue(v[i + 1]);
    int lo = hexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

struct MediaType {
  std::string type;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  // The view points into this object and must not outlive it.
  std::optional<std::string_view> param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// "type/subtype; name=value; ..." or, for Content-Disposition, "type; ...". nullopt when malformed
// or when a parameter repeats: an ambiguous boundary or file name is refused, not guessed.
std::optional<MediaType> parseMediaType(std::string_view text) {
  MediaType media;
  // Without a ';' find() gives npos, which min() turns into the text's length, leaving `rest`
  // empty and the whole text as the type.
  std::string_view rest = text.substr(std::min(text.find(';'), text.size()));
  std::string_view type = utils::trimAsciiSpace(text.substr(0, text.size() - rest.size()));
  std::string_view t = type;
  if (consumeToken(t).empty()) return std::nullopt;
  // The subtype is optional, which lets "form-data" through as well as "multipart/form-data".
  // Anything left after it, as in "a/b c", is malformed.
  if (!t.empty()) {
    if (t.front() != '/') return std::nullopt;
    t.remove_prefix(1);
    if (consumeToken(t).empty() || !t.empty()) return std::nullopt;
  }
  media.type = lower(type);

  std::vector<std::pair<std::string, std::string>> extended;
  // Each turn takes one ';' and the parameter after it, so text directly behind a value, as in
  // name="a" b, fails the ';' test.
  while (true) {
    skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    skipSpace(rest);
    if (rest.empty()) break;  // a trailing ';'
    std::string name = lower(consumeToken(rest));
    if (name.empty()) return std::nullopt;
    skipSpace(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    skipSpace(rest);
    auto value = consumeValue(rest);
    if (!value) return std::nullopt;
    // Starred names go to a list of their own, so "filename" and "filename*" together are not a
    // repeat, while two of either are.
    auto& list = name.ends_with('*') ? extended : media.params;
    for (const auto& [k, v] : list) {
      if (k == name) return std::nullopt;
    }
    list.emplace_back(std::move(name), std::move(*value));
  }
  // "filename*=UTF-8''..." carries what "filename=" could not; it wins when both are sent.
  for (auto& [name, value] : extended) {
    auto decoded = decodeExtendedValue(value);
    // An extended value that cannot be decoded is dropped, and a plain parameter of the same name
    // keeps its value.
    if (!decoded) continue;
    name.pop_back();
    auto plain = std::find_if(media.params.begin(), media.params.end(),
                              [&](const auto& p) { return p.first == name; });
    if (plain != media.params.end()) {
      plain->second = std::move(*decoded);
    } else {
      media.params.emplace_back(std::move(name), std::move(*decoded));
    }
  }
  return media;
}

// The last element of a '/'-separated path: "a/b/" -> "b", "/" -> "/".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so "///" also ends up here. Only '/' separates: a name
  // with backslashes is returned whole.
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Appends the rest of `part` to out; false (with out holding more than `limit` bytes, the last
// piece read included) once it exceeds `limit`.
Result<bool> readUpTo(Part& part, std::string& out, std::size_t limit) {
  std::array<char, kCopyChunk> chunk;
  while (true) {
    auto n = part.read(chunk);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return true;
    out.append(chunk.data(), *n);
    // Tested after the append so that no byte already taken from the part is lost: FormBuilder
    // passes `out` on to spill(), which writes it before reading further. A part of exactly
    // `limit` bytes is complete.
    if (out.size() > limit) return false;
  }
}

Result<void> writeAll(int fd, const char* data, std::size_t size) {
  if (int err = utils::writeAll(fd, std::string_view(data, size)); err != 0) {
    return fail(errnoError("multipart: writing a temporary file", err));
  }
  return {};
}

}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto media = parseMediaType(contentType);
  if (!media || media->type != "multipart/form-data") {
    return invalid("request Content-Type isn't multipart/form-data");
  }
  auto boundary = media->param("boundary");
  if (!boundary || boundary->empty()) return invalid("no multipart boundary param in Content-Type");
  // Copied because the view points into `media`, which ends here. The value keeps its case, as
  // boundaries are compared exactly.
  return std::string(*boundary);
}

// ---- Part ----

Part::Part(MultipartReader* reader, std::uint64_t serial, Headers headers)
    : reader_(reader), serial_(serial), headers_(std::move(headers)) {
  // A malformed Content-Disposition leaves both names empty, as if it were absent.
  auto disposition = parseMediaType(headers_.get("Content-Disposition"));
  if (!disposition) return;
  // The field name counts only for "form-data", but a file name is taken from any disposition
  // type.
  if (disposition->type == "form-data") formName_ = std::string(disposition->param("name").value_or(""));
  auto fileName = disposition->param("filename");
  // filename="" is treated as no file name, so a form stores such a part as an ordinary value.
  if (fileName && !fileName->empty()) fileName_ = baseName(*fileName);
}

Result<std::size_t> Part::read(std::span<char> buf) {
  return reader_->readBody(serial_, buf.data(), buf.size());
}

Result<std::string> Part::readString(std::size_t limit) {
  std::string out;
  auto complete = readUpTo(*this, out, limit);
  if (!complete) return fail(std::move(complete.error()));
  // Not a failure of the reader: nextPart() can still skip the rest of this part and go on.
  if (!*complete) return invalid(fmt::format("multipart: field \"{}\" is larger than {} bytes", formName_, limit));
  return out;
}

// ---- MultipartReader ----

MultipartReader::MultipartReader(BodyStream& body, std::string boundary)
    : body_(body),
      dashBoundary_("--" + boundary),
      delimiter_("\r\n" + dashBoundary_),
      // Room for a whole delimiter and the two bytes that decide it, however long the boundary.
      capacity_(kBufferSize + delimiter_.size() + 2),
      buf_(std::make_unique<char[]>(capacity_)) {
  // The body is read as if a line break came first, so that a boundary on its first line is found
  // like any later one.
  buf_[0] = '\n';
  // The line break just stored is the one unread byte, and skipPreamble() looks for
  // "\n--boundary".
  end_ = 1;
}

MultipartReader::~MultipartReader() = default;

// Makes an error permanent: from here on nextPart() and readBody() return this same error without
// touching the buffer.
std::unexpected<Error> MultipartReader::failWith(Error error) {
  stage_ = Stage::Failed;
  error_ = std::move(error);
  return fail(error_);
}

// Adds input to the buffer; false means the body has ended. It moves the unread bytes to the
// front, so string views into the buffer are stale afterwards, and callers build theirs anew on
// each turn of their loops.
Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_) return true;  // callers only fill when what is buffered cannot be decided
  auto n = body_.read(std::span<char>(buf_.get() + end_, capacity_ - end_));
  if (!n) return failWith(std::move(n.error()));
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

// True once `n` unread bytes are buffered, false if the body ends first, with what there is left
// in place. `n` must not exceed the capacity, or the loop would never end.
Result<bool> MultipartReader::ensure(std::size_t n) {
  while (end_ - begin_ < n) {
    auto more = fill();
    if (!more) return more;
    if (!*more) return false;
  }
  return true;
}

namespace {

// After a "\r\n--boundary" candidate: 1 if it ends the part (followed by padding, a line break,
// "--" or the end of the body), -1 if it is body text ("--boundaryX"), 0 if more input decides.
int matchAfterDelimiter(std::string_view after, bool eof) {
  if (after.empty()) return eof ? 1 : 0;
  char c = after[0];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  // One dash decides nothing yet: "--boundary--" is the closing line, "--boundary-x" is body text.
  // At the end of the body a lone dash is text.
  if (c == '-') {
    if (after.size() == 1) return eof ? -1 : 0;
    if (after[1] == '-') return 1;
  }
  return -1;
}

// Where in `data` a proper prefix of `delimiter` starts at its end, or data.size().
std::size_t partialMatchAt(std::string_view data, std::string_view delimiter) {
  // A proper prefix is shorter than the delimiter, so only the last size - 1 bytes can start one.
  // For "\r\n--XY" and data "hello\r\n-" the search runs from 8 - 6 + 1 = 3 and stops at 5:
  // "hello" may be released, three bytes wait. Going left to right finds the longest candidate.
  std::size_t from = data.size() >= delimiter.size() ? data.size() - delimiter.size() + 1 : 0;
  for (std::size_t k = from; k < data.size(); ++k) {
    if (delimiter.starts_with(data.substr(k))) return k;
  }
  return data.size();
}

}  // namespace

// Sets bodyAhead_, the number of bytes from begin_ known to be body, and partEnded_, true if a
// delimiter of delimiterSize_ bytes follows them directly. With both zero and false, nothing can
// be decided and readBody() must fetch more.
void MultipartReader::scan() {
  std::string_view data(buf_.get() + begin_, end_ - begin_);
  delimiterSize_ = delimiter_.size();
  if (bodyStart_) {
    // A part with no body may end right after its blank line: the blank line's break is then the
    // delimiter's ("...\r\n\r\n--boundary").
    if (!eof_ && data.size() < dashBoundary_.size() && std::string_view(dashBoundary_).starts_with(data)) {
      // What is buffered could still grow into a boundary, so nothing is released yet.
      bodyAhead_ = 0;
      return;
    }
    if (data.starts_with(dashBoundary_)) {
      int match = matchAfterDelimiter(data.substr(dashBoundary_.size()), eof_);
      if (match >= 0) {
        bodyAhead_ = 0;
        partEnded_ = match > 0;
        delimiterSize_ = dashBoundary_.size();
        return;
      }
    }
  }
  std::size_t from = 0;
  while (true) {
    std::size_t at = data.find(delimiter_, from);
    if (at == std::string_view::npos) break;
    int match = matchAfterDelimiter(data.substr(at + delimiter_.size()), eof_);
    if (match >= 0) {
      // Even if the candidate is undecided (match 0), the body before it can go out; the candidate
      // stays buffered and is looked at again with more input.
      bodyAhead_ = at;
      partEnded_ = match > 0;
      return;
    }
    // That candidate was body text, as in "--boundaryX"; the search goes on one byte further.
    from = at + 1;
  }
  // A delimiter may be arriving in pieces: hold back what could be its start.
  bodyAhead_ = eof_ ? data.size() : partialMatchAt(data, delimiter_);
}

// Returns 0 at the end of the part, or for a zero `size`. Bytes found by one scan() may be handed
// out over several calls, and a new scan happens only when they are used up. With a null `out` the
// bytes are discarded.
Result<std::size_t> MultipartReader::readBody(std::uint64_t serial, char* out, std::size_t size) {
  if (stage_ == Stage::Failed) return fail(error_);
  if (serial != serial_ || stage_ != Stage::Body) return fail("multipart: reading a part that is already finished");
  if (size == 0) return 0;
  while (bodyAhead_ == 0 && !partEnded_) {
    scan();
    if (bodyAhead_ > 0 || partEnded_) break;
    // At the end of the input scan() releases everything that is left, so a caller gets the last
    // bytes of a truncated body before this error.
    if (eof_) return failWith(Error("multipart: unexpected EOF in a part's body", ErrorKind::InvalidArgument));
    auto more = fill();
    if (!more) return fail(std::move(more.error()));
  }
  std::size_t n = std::min(size, bodyAhead_);
  if (out) std::memcpy(out, buf_.get() + begin_, n);
  begin_ += n;
  bodyAhead_ -= n;
  // Once a body byte has gone out, a boundary needs its own line break again.
  if (n > 0) bodyStart_ = false;
  return n;
}

// Expects begin_ just behind "--boundary" and consumes the rest of that line, up to its line break
// or the closing "--". `first` is true while looking for the first boundary, when the line ending
// is still unknown.
Result<MultipartReader::Line> MultipartReader::readAfterBoundary(bool first) {
  auto two = ensure(2);
  if (!two) return fail(std::move(two.error()));
  if (*two && buf_[begin_] == '-' && buf_[begin_ + 1] == '-') {
    // The closing boundary. What follows is an epilogue: not read.
    begin_ += 2;
    return Line::Closing;
  }
  while (true) {  // transport padding, which may be long
    while (begin_ < end_ && (buf_[begin_] == ' ' || buf_[begin_] == '\t')) ++begin_;
    if (begin_ < end_) break;
    auto more = fill();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return failWith(Error("multipart: unexpected EOF after a boundary", ErrorKind::InvalidArgument));
  }
  // Two bytes are needed to recognise "\r\n". A false result is no error here: a single last byte
  // is judged below.
  auto more = ensure(2);
  if (!more) return fail(std::move(more.error()));
  std::string_view rest(buf_.get() + begin_, end_ - begin_);
  if (first) {
    // The first boundary line sets the line ending of the whole body: some clients write LF alone.
    std::string_view lineEnd = rest.starts_with("\r\n") ? "\r\n" : rest.starts_with('\n') ? "\n" : "";
    if (lineEnd.empty()) return Line::Other;
    // The LF form is one byte shorter than the delimiter the buffer was sized for, so the capacity
    // still suffices.
    delimiter_ = std::string(lineEnd) + dashBoundary_;
    begin_ += lineEnd.size();
    return Line::NextPart;
  }
  // The line ending is whatever stands before the dashes: for "\r\n--b" that is 5 - 3 = 2 bytes.
  std::string_view lineEnd = std::string_view(delimiter_).substr(0, delimiter_.size() - dashBoundary_.size());
  if (rest.starts_with(lineEnd)) {
    begin_ += lineEnd.size();
    return Line::NextPart;
  }
  // A lone '\r' at the end of the input is a line break cut short, reported as truncation and not
  // as a malformed line.
  if (eof_ && lineEnd.starts_with(rest)) {
    return failWith(Error("multipart: unexpected EOF after a boundary", ErrorKind::InvalidArgument));
  }
  // matchAfterDelimiter() accepts either line ending, this function only the body's own: in a CRLF
  // body "--boundary\n" ends the part but comes out here, and nextPart() calls it malformed.
  return Line::Other;
}

// Discards text before the first boundary line. False means that line was already the closing one,
// so the body has no parts.
Result<bool> MultipartReader::skipPreamble() {
  const std::string firstLine = "\n" + dashBoundary_;
  while (true) {
    std::string_view data(buf_.get() + begin_, end_ - begin_);
    std::size_t at = data.find(firstLine);
    if (at == std::string_view::npos) {
      if (eof_) return failWith(Error("multipart: unexpected EOF before the first boundary", ErrorKind::InvalidArgument));
      // Drops what cannot belong to the boundary and keeps a possible start of it at the end.
      // Doing this before fill() makes room in the buffer.
      begin_ += partialMatchAt(data, firstLine);
      auto more = fill();
      if (!more) return fail(std::move(more.error()));
      continue;
    }
    begin_ += at + firstLine.size();
    auto line = readAfterBoundary(true);
    if (!line) return fail(std::move(line.error()));
    if (*line == Line::NextPart) return true;
    if (*line == Line::Closing) return false;
    // "--boundaryX" or "--boundary junk": a preamble line after all.
  }
}

Result<Headers> MultipartReader::readHeaders() {
  std::vector<std::pair<std::string, std::string>> fields;
  // Counts the whole block, line breaks and the final blank line included, so many short lines
  // meet the same limit as one long one.
  std::size_t used = 0;
  auto tooBig = [] {
    return Error(fmt::format("multipart: part header block larger than {} bytes", kMaxPartHeaderBytes),
                 ErrorKind::InvalidArgument);
  };
  while (true) {
    std::string_view data(buf_.get() + begin_, end_ - begin_);
    std::size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before filling, and the limit must stay below the buffer's capacity: with a full
      // buffer fill() returns true without reading, and the loop would not end.
      if (used + data.size() > kMaxPartHeaderBytes) return failWith(tooBig());
      if (eof_) return failWith(Error("multipart: unexpected EOF in a part's headers", ErrorKind::InvalidArgument));
      auto more = fill();
      if (!more) return fail(std::move(more.error()));
      continue;
    }
    used += nl + 1;
    if (used > kMaxPartHeaderBytes) return failWith(tooBig());
    std::string_view line = data.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // `line` still points at the bytes just consumed. That holds because nothing refills the
    // buffer before the next turn.
    begin_ += nl + 1;
    if (line.empty()) break;

    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the previous field's value.
      if (fields.empty()) return failWith(Error("multipart: malformed part header line", ErrorKind::InvalidArgument));
      std::string_view more = line;
      while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
      while (!more.empty() && (more.back() == ' ' || more.back() == '\t')) more.remove_suffix(1);
      std::string& value = fields.back().second;
      // A fold becomes one space: "a" continued by "  b" gives "a b". A blank continuation adds
      // nothing.
      if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
      continue;
    }
    std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, std::min(colon, line.size()));
    // The colon must follow the name directly; in "Name : x" the space is not a token character,
    // so the line is refused.
    if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
      return failWith(Error("multipart: malformed part header line", ErrorKind::InvalidArgument));
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    fields.emplace_back(std::string(name), std::string(value));
  }
  Headers headers;
  for (const auto& [name, value] : fields) headers.add(name, value);
  return headers;
}

// Moves to the next part, or returns nullopt after the closing boundary, then and on later calls.
// The returned Part keeps a pointer to this reader, which must stay in place while the part is
// read.
Result<std::optional<Part>> MultipartReader::nextPart() {
  switch (stage_) {
    case Stage::Failed:
      return fail(error_);
    case Stage::Done:
      return std::nullopt;
    case Stage::Preamble: {
      auto first = skipPreamble();
      if (!first) return fail(std::move(first.error()));
      if (!*first) {
        stage_ = Stage::Done;
        return std::nullopt;
      }
      break;
    }
    case Stage::Body: {
      while (true) {
        // Whatever the caller left unread is thrown away one buffer at a time, so skipping a large
        // part takes no extra memory.
        auto skipped = readBody(serial_, nullptr, SIZE_MAX);
        if (!skipped) return fail(std::move(skipped.error()));
        if (*skipped == 0) break;
      }
      // With the body drained begin_ stands on the delimiter. scan() recorded its length, which is
      // shorter when an empty part ended without a line break of its own.
      begin_ += delimiterSize_;
      partEnded_ = false;
      auto line = readAfterBoundary(false);
      if (!line) return fail(std::move(line.error()));
      if (*line == Line::Closing) {
        stage_ = Stage::Done;
        return std::nullopt;
      }
      if (*line == Line::Other) {
        return failWith(Error("multipart: malformed boundary line", ErrorKind::InvalidArgument));
      }
      break;
    }
  }
  auto headers = readHeaders();
  if (!headers) return fail(std::move(headers.error()));
  // From here a Part returned earlier no longer matches and its reads fail.
  ++serial_;
  stage_ = Stage::Body;
  bodyAhead_ = 0;
  partEnded_ = false;
  bodyStart_ = true;
  return Part(this, serial_, std::move(*headers));
}

// ---- FileHeader and its reader ----

Result<FileHeader::Reader> FileHeader::open() const {
  // The reader shares ownership of the string, so it can outlive this object. A file on disk gets
  // a new descriptor per call, and with it a read position of its own.
  if (inMemory()) return Reader(content_, -1, size_);
  int fd = ::open(tempFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("multipart: opening an uploaded file", errno));
  return Reader(nullptr, fd, size_);
}

// The source is left with no content and no descriptor: reading it gives 0, and its destructor
// closes nothing.
FileHeader::Reader::Reader(Reader&& other) noexcept
    : content_(std::move(other.content_)),
      pos_(other.pos_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_) {}

FileHeader::Reader& FileHeader::Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    content_ = std::move(other.content_);
    pos_ = other.pos_;
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

FileHeader::Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileHeader::Reader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  // No descriptor means the upload is in memory, or that this reader was moved from.
  if (fd_ < 0) {
    if (!content_) return 0;
    std::size_t n = std::min(buf.size(), content_->size() - pos_);
    std::memcpy(buf.data(), content_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errnoError("multipart: reading an uploaded file", errno));
  }
}

// ---- MultipartForm ----

MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : values_(std::move(other.values_)),
      files_(std::move(other.files_)),
      tempFiles_(std::exchange(other.tempFiles_, {})) {}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  if (this != &other) {
    // The files owned so far must go before the list is replaced, or nothing would delete them
    // later.
    auto removed = removeAll();
    if (!removed) spdlog::warn("[HTTP] {}", removed.error().message());
    values_ = std::move(other.values_);
    files_ = std::move(other.files_);
    // Emptying the other list matters: its destructor would otherwise delete the files this form
    // now owns.
    tempFiles_ = std::exchange(other.tempFiles_, {});
  }
  return *this;
}

MultipartForm::~MultipartForm() {
  auto removed = removeAll();
  if (!removed) spdlog::warn("[HTTP] {}", removed.error().message());
}

// The first value sent under the name. A missing field and an empty one both give ""; the view
// points into the form.
std::string_view MultipartForm::value(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

const FileHeader* MultipartForm::file(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Tries every file even after a failure and reports the first error. A file already gone counts as
// removed. The list is cleared in any case, so a failed removal is not tried again, by the
// destructor either.
Result<void> MultipartForm::removeAll() {
  std::optional<Error> first;
  for (const auto& path : tempFiles_) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first) {
      first = errnoError(fmt::format("multipart: removing {}", path.string()), errno);
    }
  }
  tempFiles_.clear();
  if (first) return fail(std::move(*first));
  return {};
}

namespace detail {

class FormBuilder {
 public:
  [[nodiscard]] static Result<MultipartForm> read(BodyStream& body, std::string_view contentType,
                                                  std::size_t maxMemory);

 private:
  [[nodiscard]] static Result<void> spill(MultipartForm& form, FileHeader& file, Part& part,
                                          const std::string& buffered);
};

Result<MultipartForm> FormBuilder::read(BodyStream& body, std::string_view contentType,
                                        std::size_t maxMemory) {
  auto boundary = multipartBoundary(contentType);
  if (!boundary) return fail(std::move(boundary.error()));
  MultipartReader reader(body, std::move(*boundary));
  // On any failure below, `form` dies here and takes the temporary files written so far with it.
  MultipartForm form;
  // Stops at SIZE_MAX, since a sum that wrapped around would leave a tiny budget for a huge
  // `maxMemory`. Names and values draw on this budget, file contents on the one below.
  std::size_t valueBudget = maxMemory > SIZE_MAX - kFormValueAllowance ? SIZE_MAX : maxMemory + kFormValueAllowance;
  std::size_t memoryBudget = maxMemory;
  std::size_t parts = 0;
  while (true) {
    auto next = reader.nextPart();
    if (!next) return fail(std::move(next.error()));
    if (!*next) return form;
    // Nameless parts count as well, though their content is skipped.
    if (++parts > kMaxFormParts) return tooLarge();
    Part& part = **next;
    const std::string& name = part.formName();
    if (name.empty()) continue;

    if (part.fileName().empty()) {
      // The name is charged for each part, so repeated empty values use up the budget too. With
      // 100 left, "tags" and a 10-byte value leave 86.
      if (name.size() > valueBudget) return tooLarge();
      valueBudget -= name.size();
      std::string value;
      auto complete = readUpTo(part, value, valueBudget);
      if (!complete) return fail(std::move(complete.error()));
      if (!*complete) return tooLarge();
      valueBudget -= value.size();
      form.values_[name].push_back(std::move(value));
      continue;
    }

    FileHeader file;
    file.fileName_ = part.fileName();
    file.headers_ = part.headers();
    std::string content;
    // With no budget left, an empty file still fits and any other is spilled.
    auto fits = readUpTo(part, content, memoryBudget);
    if (!fits) return fail(std::move(fits.error()));
    if (*fits) {
      // Only files kept in memory are charged. Of files of 60, 50 and 30 bytes with a budget of
      // 100, the first leaves 40, the second is spilled, and the third still fits, leaving 10.
      memoryBudget -= content.size();
      file.size_ = content.size();
      file.content_ = std::make_shared<const std::string>(std::move(content));
    } else {
      auto spilled = spill(form, file, part, content);
      if (!spilled) return fail(std::move(spilled.error()));
    }
    form.files_[name].push_back(std::move(file));
  }
}

// Writes `buffered` and the rest of `part` to a new temporary file, owned by `form` from the start.
Result<void> FormBuilder::spill(MultipartForm& form, FileHeader& file, Part& part, const std::string& buffered) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(fmt::format("multipart: no temporary folder: {}", ec.message()));
  // mkostemp writes the generated name over the X's, so the path must be a modifiable string.
  std::string path = (dir / "keldaro-multipart-XXXXXX").string();
  // mkostemp creates the file O_EXCL with mode 0600.
  utils::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(errnoError("multipart: creating a temporary file", errno));
  // Registered before the first write, so that a failure below still has the form delete the file.
  form.tempFiles_.emplace_back(path);

  auto written = writeAll(fd.get(), buffered.data(), buffered.size());
  if (!written) return written;
  std::uint64_t size = buffered.size();
  std::array<char, kCopyChunk> chunk;
  while (true) {
    // Goes on where readUpTo() stopped; the bytes it had already taken are in `buffered`.
    auto n = part.read(chunk);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    written = writeAll(fd.get(), chunk.data(), *n);
    if (!written) return written;
    size += *n;
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (int err = fd.close(); err != 0) return fail(errnoError("multipart: closing a temporary file", err));
  file.size_ = size;
  file.tempFile_ = path;
  return {};
}

}  // namespace detail

Result<MultipartForm> readMultipartForm(BodyStream& body, std::string_view contentType, std::size_t maxMemory) {
  return detail::FormBuilder::read(body, contentType, maxMemory);
}

}  // namespace keldaro::http

#include "http/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <fmt/format.h>

#include "http/context.h"
#include "http/http_date.h"
#include "http/mime.h"

namespace keldaro::http {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::size_t kChunk = 32 * 1024;
constexpr std::size_t kSniffLen = 512;

std::string systemReason(int err) { return std::strerror(err); }

// ---- small text helpers ----

// Range sets and entity-tag lists are trimmed of space, tab, CR and LF only: a vertical tab or
// form feed there leaves the value malformed ("bytes=\v0-1"), so utils::trimAsciiSpace won't do.
bool isSpaceTabCrLf(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimSpaceTabCrLf(std::string_view s) {
  while (!s.empty() && isSpaceTabCrLf(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceTabCrLf(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal with an optional sign, within int64; what range numbers are read as.
std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively: the int64 range has one more negative value.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// ---- validators ----

enum class Cond { None, True, False };

bool isZeroTime(std::optional<Clock::time_point> t) { return !t || *t == Clock::time_point{}; }

int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The entity tag at the start of `s` ("\"x\"" or "W/\"x\"") and what follows it; both empty when
// there is none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimSpaceTabCrLf(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// True iff `list` is "*" or holds a tag that `match`es `current`. Parsing stops at the first
// malformed tag, which counts as no match.
template <class Match>
bool anyETag(std::string_view list, std::string_view current, Match match) {
  while (true) {
    list = trimSpaceTabCrLf(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    if (match(tag, current)) return true;
    list = rest;
  }
}

bool isGetOrHead(const Context& ctx) { return ctx.method() == "GET" || ctx.method() == "HEAD"; }

Cond checkIfMatch(Context& ctx) {
  std::string_view im = ctx.header("If-Match");
  if (im.empty()) return Cond::None;
  return anyETag(im, ctx.responseHeaders().get("ETag"), etagStrongMatch) ? Cond::True : Cond::False;
}

Cond checkIfUnmodifiedSince(const Context& ctx, std::optional<Clock::time_point> modTime) {
  std::string_view ius = ctx.header("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modTime)) return Cond::None;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::None;
  // Last-Modified carries whole seconds, so compare whole seconds.
  return unixSeconds(*modTime) <= unixSeconds(*t) ? Cond::True : Cond::False;
}

Cond checkIfNoneMatch(Context& ctx) {
  std::string_view inm = ctx.header("If-None-Match");
  if (inm.empty()) return Cond::None;
  return anyETag(inm, ctx.responseHeaders().get("ETag"), etagWeakMatch) ? Cond::False : Cond::True;
}

Cond checkIfModifiedSince(const Context& ctx, std::optional<Clock::time_point> modTime) {
  if (!isGetOrHead(ctx)) return Cond::None;
  std::string_view ims = ctx.header("If-Modified-Since");
  if (ims.empty() || isZeroTime(modTime)) return Cond::None;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::None;
  return unixSeconds(*modTime) <= unixSeconds(*t) ? Cond::False : Cond::True;
}

Cond checkIfRange(Context& ctx, std::optional<Clock::time_point> modTime) {
  if (!isGetOrHead(ctx)) return Cond::None;
  std::string_view ir = ctx.header("If-Range");
  if (ir.empty()) return Cond::None;
  if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
    return etagStrongMatch(tag, ctx.responseHeaders().get("ETag")) ? Cond::True : Cond::False;
  }
  // A date validator: the range applies only to exactly that version.
  if (!modTime) return Cond::False;
  auto t = parseHttpDate(ir);
  if (!t) return Cond::False;
  return unixSeconds(*t) == unixSeconds(*modTime) ? Cond::True : Cond::False;
}

// ---- answers ----

// An error about the content: the validators and coding set for the content do not describe the
// error text, and a cache must not file it under them.
void serveError(Context& ctx, std::string_view text, int status) {
  Headers& h = ctx.responseHeaders();
  for (const char* name : {"Cache-Control", "Content-Encoding", "ETag", "Last-Modified"}) h.remove(name);
  httpError(ctx, text, status);
}

void writeNotModified(Context& ctx) {
  Headers& h = ctx.responseHeaders();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  // With an entity tag the date adds nothing, and a cache prefers the tag.
  if (!h.get("ETag").empty()) h.remove("Last-Modified");
  ctx.setStatus(304);
  (void)ctx.writeHead();
}

void writePreconditionFailed(Context& ctx) {
  ctx.responseHeaders().set("Content-Length", "0");
  ctx.setStatus(412);
  (void)ctx.writeHead();
}

// Runs the conditional checks in the order HTTP prescribes. Returns the Range header still to
// apply ("" when none), or nullopt when the answer has been sent.
std::optional<std::string_view> checkPreconditions(Context& ctx, std::optional<Clock::time_point> modTime) {
  Cond c = checkIfMatch(ctx);
  if (c == Cond::None) c = checkIfUnmodifiedSince(ctx, modTime);
  if (c == Cond::False) {
    writePreconditionFailed(ctx);
    return std::nullopt;
  }
  switch (checkIfNoneMatch(ctx)) {
    case Cond::False:
      if (isGetOrHead(ctx)) {
        writeNotModified(ctx);
      } else {
        writePreconditionFailed(ctx);
      }
      return std::nullopt;
    case Cond::None:
      if (checkIfModifiedSince(ctx, modTime) == Cond::False) {
        writeNotModified(ctx);
        return std::nullopt;
      }
      break;
    case Cond::True:
      break;
  }
  std::string_view range = ctx.header("Range");
  if (!range.empty() && checkIfRange(ctx, modTime) == Cond::False) range = {};
  return range;
}

// Up to `limit` bytes from the start, fewer when the source is shorter or fails to read.
std::string readPrefix(ContentSource& source, std::size_t limit) {
  std::string buf(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    auto n = source.readAt(have, std::span<char>(buf.data() + have, limit - have));
    if (!n || *n == 0) break;
    have += *n;
  }
  buf.resize(have);
  return buf;
}

// Sends `length` bytes of `source` from `offset`. False when the answer was cut short.
bool copyRange(Context& ctx, ContentSource& source, uint64_t offset, uint64_t length, std::vector<char>& buf) {
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length, buf.size()));
    auto n = source.readAt(offset, std::span<char>(buf.data(), want));
    if (!n) {
      ctx.addError(fmt::format("serving content: read at {}: {}", offset, n.error().message()));
      return false;
    }
    if (*n == 0) {
      ctx.addError(fmt::format("serving content: ended at {}, {} bytes short", offset, length));
      return false;
    }
    if (!ctx.write(std::string_view(buf.data(), *n))) return false;
    offset += *n;
    length -= *n;
  }
  return true;
}

std::string contentRange(const ByteRange& r, uint64_t size) {
  // A zero-length range (only "-0" makes one) prints its end before its start, as clients
  // written against the common servers have seen it.
  return fmt::format("bytes {}-{}/{}", r.start, static_cast<int64_t>(r.start + r.length) - 1, size);
}

std::string randomBoundary() {
  std::random_device rd;
  std::string out;
  out.reserve(60);
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", rd() & 0xFF);
  return out;
}

}  // namespace

void httpError(Context& ctx, std::string_view text, int status) {
  Headers& h = ctx.responseHeaders();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  std::string body = std::string(text) + "\n";
  h.set("Content-Length", std::to_string(body.size()));
  ctx.setStatus(status);
  (void)ctx.write(body);
}

// ---- FileSource ----

Result<FileSource> openFileSource(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail("stat: " + systemReason(err));
  }
  auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  bool regular = S_ISREG(st.st_mode);
  return FileSource(fd, regular ? static_cast<uint64_t>(st.st_size) : 0, mtime, regular);
}

Result<FileSource> FileSource::open(const std::filesystem::path& path) {
  // O_NONBLOCK so that opening a FIFO cannot hang the request; regular files ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    auto kind = (err == ENOENT || err == ENOTDIR) ? ErrorKind::NotFound : ErrorKind::Failed;
    return fail(Error("open " + path.string() + ": " + systemReason(err), kind));
  }
  return openFileSource(fd);
}

FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modTime_(other.modTime_), regular_(other.regular_) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    modTime_ = other.modTime_;
    regular_ = other.regular_;
  }
  return *this;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileSource::readAt(uint64_t offset, std::span<char> buf) {
  if (fd_ < 0) return fail("read from a closed file", ErrorKind::Closed);
  while (true) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail("read: " + systemReason(errno));
  }
}

// ---- ranges ----

std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view header, uint64_t size) {
  if (header.empty()) return std::vector<ByteRange>{};
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::unexpected(RangeError::Invalid);
  const auto ssize = static_cast<int64_t>(std::min<uint64_t>(size, std::numeric_limits<int64_t>::max()));
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view spec = trimSpaceTabCrLf(rest.substr(0, comma));
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::unexpected(RangeError::Invalid);
      std::string_view startText = trimSpaceTabCrLf(spec.substr(0, dash));
      std::string_view endText = trimSpaceTabCrLf(spec.substr(dash + 1));
      ByteRange r;
      if (startText.empty()) {
        // "-n": the last n bytes.
        if (endText.empty() || endText.front() == '-') return std::unexpected(RangeError::Invalid);
        auto n = parseInt64(endText);
        if (!n || *n < 0) return std::unexpected(RangeError::Invalid);
        int64_t last = std::min(*n, ssize);
        r.start = static_cast<uint64_t>(ssize - last);
        r.length = static_cast<uint64_t>(last);
        ranges.push_back(r);
      } else {
        auto start = parseInt64(startText);
        if (!start || *start < 0) return std::unexpected(RangeError::Invalid);
        if (*start >= ssize) {
          noOverlap = true;
        } else {
          r.start = static_cast<uint64_t>(*start);
          if (endText.empty()) {
            r.length = static_cast<uint64_t>(ssize - *start);
          } else {
            auto end = parseInt64(endText);
            if (!end || *start > *end) return std::unexpected(RangeError::Invalid);
            int64_t last = std::min(*end, ssize - 1);
            r.length = static_cast<uint64_t>(last - *start + 1);
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return std::unexpected(RangeError::NoOverlap);
  return ranges;
}

// ---- serving ----

void serveContent(Context& ctx, std::string_view name, std::optional<Clock::time_point> modTime,
                  ContentSource& source) {
  Headers& h = ctx.responseHeaders();
  if (!isZeroTime(modTime)) h.set("Last-Modified", httpDate(*modTime));

  auto rangeHeader = checkPreconditions(ctx, modTime);
  if (!rangeHeader) return;

  std::string ctype;
  if (h.has("Content-Type")) {
    ctype = std::string(h.get("Content-Type"));
  } else {
    std::string_view base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    std::size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) ctype = contentTypeByExtension(base.substr(dot));
    if (ctype.empty()) ctype = detectContentType(readPrefix(source, kSniffLen));
    h.set("Content-Type", ctype);
  }

  const uint64_t size = source.size();
  auto parsed = parseRange(*rangeHeader, size);
  std::vector<ByteRange> ranges;
  if (parsed) {
    ranges = std::move(*parsed);
  } else if (parsed.error() == RangeError::NoOverlap && size == 0) {
    // Some clients send a Range with every request to cap the answer; an empty file has no byte
    // to overlap, and the whole (nothing) is the better answer.
  } else {
    h.set("Accept-Ranges", "bytes");
    if (parsed.error() == RangeError::NoOverlap) {
      h.set("Content-Range", fmt::format("bytes */{}", size));
      serveError(ctx, "invalid range: failed to overlap", 416);
    } else {
      serveError(ctx, "invalid range", 416);
    }
    return;
  }

  // Ranges adding up to more than the whole are a mistake or an attempt to make us send more
  // than the file: send the file once.
  uint64_t sum = 0;
  for (const ByteRange& r : ranges) {
    sum += r.length;
    if (sum > size) {
      ranges.clear();
      break;
    }
  }

  int status = 200;
  uint64_t sendSize = size;
  // Multipart only: each part's head, and the closing line.
  std::vector<std::string> partHeads;
  std::string closing;
  if (ranges.size() == 1) {
    status = 206;
    sendSize = ranges.front().length;
    h.set("Content-Range", contentRange(ranges.front(), size));
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = randomBoundary();
    sendSize = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      partHeads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                      boundary, contentRange(ranges[i], size), ctype));
      sendSize += partHeads.back().size() + ranges[i].length;
    }
    closing = fmt::format("\r\n--{}--\r\n", boundary);
    sendSize += closing.size();
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }

  h.set("Accept-Ranges", "bytes");
  // A caller that set Content-Encoding is compressing on the way out, so our length would be
  // wrong; the body goes chunked then.
  if (h.get("Content-Encoding").empty()) h.set("Content-Length", std::to_string(sendSize));
  ctx.setStatus(status);
  if (!ctx.writeHead()) return;
  if (ctx.method() == "HEAD") return;

  std::vector<char> buf(static_cast<std::size_t>(std::min<uint64_t>(kChunk, std::max<uint64_t>(sendSize, 1))));
  if (ranges.empty()) {
    (void)copyRange(ctx, source, 0, size, buf);
  } else if (ranges.size() == 1) {
    (void)copyRange(ctx, source, ranges.front().start, ranges.front().length, buf);
  } else {
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (!ctx.write(partHeads[i])) return;
      if (!copyRange(ctx, source, ranges[i].start, ranges[i].length, buf)) return;
    }
    (void)ctx.write(closing);
  }
}

void serveFile(Context& ctx, const std::filesystem::path& path) {
  // Refuse paths that climb out of a folder, for handlers that map the URL onto the disk.
  std::string_view urlPath = ctx.path();
  if (urlPath.find("..") != std::string_view::npos) {
    std::size_t pos = 0;
    while (pos <= urlPath.size()) {
      std::size_t end = urlPath.find_first_of("/\\", pos);
      if (end == std::string_view::npos) end = urlPath.size();
      if (urlPath.substr(pos, end - pos) == "..") {
        serveError(ctx, "invalid URL path", 400);
        return;
      }
      pos = end + 1;
    }
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      serveError(ctx, "404 page not found", 404);
    } else if (err == EACCES || err == EPERM) {
      serveError(ctx, "403 Forbidden", 403);
    } else {
      ctx.addError("serving file " + path.string() + ": " + systemReason(err));
      serveError(ctx, "500 Internal Server Error", 500);
    }
    return;
  }
  auto file = openFileSource(fd);
  if (!file) {
    ctx.addError("serving file " + path.string() + ": " + file.error().message());
    serveError(ctx, "500 Internal Server Error", 500);
    return;
  }
  if (!file->isRegular()) {
    serveError(ctx, "404 page not found", 404);
    return;
  }
  serveContent(ctx, path.filename().string(), file->modTime(), *file);
}

}  // namespace keldaro::http

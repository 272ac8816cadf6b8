/*
 * Tests the reading and writing of HTTP dates and Range headers, then the answers built from them
 * when content is served from memory or from files. The date and range tests call the functions
 * directly with tables of cases. The ContentServing tests start a server whose routes end in
 * serveContent() or ctx.file(), fetch from it with the curl program through runCurl(), and mostly
 * compare the result in expectAnswer(). What curl would hide, such as stray bytes after a HEAD
 * answer, is checked on a raw connection. Served files and curl's output live in a temporary
 * folder that is removed after each test.
 */
#include "http/content.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/context.h"
#include "http/http_date.h"
#include "http/router.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "support/vectors.h"

namespace keldaro::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;
using Clock = system_clock;

// ---------------------------------------------------------------------------------------------
// HTTP dates

// "2025-03-01 14:05:09.512300000 +0800" -> its wall clock, read as if it were UTC.
Clock::time_point wallClock(const std::string& text) {
  // The zone is not read: seven fields are filled and +0800 is ignored, so the sample above gives
  // 14:05:09. The fraction must have all nine digits, since .5 would be read as 5 nanoseconds.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  long nanos = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%ld", &y, &mo, &d, &h, &mi, &s, &nanos), 7) << text;
  auto wall = sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos);
  // The sum counts in nanoseconds; the cast brings it to the clock's own unit, whatever that is on
  // the platform.
  return time_point_cast<Clock::duration>(wall);
}

TEST(HttpDate, FormatMatchesReferenceTable) {
  const auto& rows = test::vectors("time_formats");
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    std::string in = row["in"];
    // The table prints each sample's own wall clock with "GMT"; the conversion to UTC that a
    // real HTTP date needs is checked below.
    EXPECT_EQ(httpDate(wallClock(in)), row["out"][2].get<std::string>()) << "in: " << in;
  }
}

// Fractions are rounded down, not toward zero. One millisecond before the epoch must give 23:59:59
// of the day before, while cutting toward zero would give 00:00:00 on 1 January.
TEST(HttpDate, IsAlwaysUtcAndDropsFractions) {
  struct Case {
    Clock::time_point t;
    const char* want;
  } cases[] = {
      // 2025-03-01 14:05:09.9 at +08:00.
      {sys_days(2025y / 3 / 1) + 6h + 5min + 9s + 900ms, "Sat, 01 Mar 2025 06:05:09 GMT"},
      {Clock::time_point{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {Clock::time_point{} - 1ms, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {sys_days(2024y / 2 / 29) + 23h + 59min + 59s, "Thu, 29 Feb 2024 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpDate(c.t), c.want);
}

// Two-digit years are split between the centuries: 70 and 94 become 1970 and 1994, while 00 and 68
// become 2000 and 2068. Names match in either case and a one-digit hour passes, but the first form
// wants a two-digit day and a four-digit year. Days are checked against the calendar, so 29
// February passes for 2024 and fails for 2023.
TEST(HttpDate, ParsesTheThreeFormsAndRejectsTheRest) {
  const Clock::time_point nov6 = sys_days(1994y / 11 / 6) + 8h + 49min + 37s;
  struct Case {
    const char* text;
    std::optional<Clock::time_point> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"Sun Nov 6 08:49:37 1994", nov6},
      {"sun, 06 NOV 1994 08:49:37 GMT", nov6},
      {"Mon, 06 Nov 1994 08:49:37 GMT", nov6},  // a wrong weekday is not checked
      {"Sun, 06 Nov 1994 8:49:37 GMT", nov6},
      {"Thursday, 01-Jan-70 00:00:00 GMT", Clock::time_point{}},
      {"Saturday, 01-Jan-00 00:00:00 GMT", sys_days(2000y / 1 / 1)},
      {"Monday, 31-Dec-68 00:00:00 GMT", sys_days(2068y / 12 / 31)},
      {"Thu, 29 Feb 2024 12:00:00 GMT", sys_days(2024y / 2 / 29) + 12h},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Thu, 29 Feb 2023 12:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.want) << "text: '" << c.text << "'";
}

TEST(HttpDate, FormatThenParseGivesTheSecond) {
  const std::vector<Clock::time_point> times = {
      Clock::time_point{} + 1s,
      time_point_cast<Clock::duration>(sys_days(2025y / 3 / 1) + 6h + 5min + 9s + 512ms),
      time_point_cast<Clock::duration>(sys_days(2099y / 12 / 31) + 23h + 59min + 59s + 999ms),
  };
  for (auto t : times) {
    EXPECT_EQ(parseHttpDate(httpDate(t)), floor<seconds>(t)) << httpDate(t);
  }
}

// ---------------------------------------------------------------------------------------------
// Range headers

TEST(ContentRange, ParsesLikeTheCommonServers) {
  using R = std::vector<ByteRange>;
  // want lists offset and length, while the header names inclusive ends: 0-9 becomes {0, 10} and
  // 90- of 100 bytes becomes {90, 10}. Ends beyond the content are clipped. NoOverlap is returned
  // only if no spec reaches the content and none is malformed; one usable spec is enough for
  // success. Numbers up to the largest signed 64-bit value are accepted and clipped, longer ones
  // are Invalid.
  struct Case {
    const char* header;
    uint64_t size;
    std::expected<R, RangeError> want;
  } cases[] = {
      {"", 100, R{}},
      {"bytes=", 100, R{}},
      {"bytes=0-9", 100, R{{0, 10}}},
      {"bytes=90-", 100, R{{90, 10}}},
      {"bytes=-10", 100, R{{90, 10}}},
      {"bytes=-200", 100, R{{0, 100}}},
      {"bytes=95-200", 100, R{{95, 5}}},
      {"bytes=0-0,-1", 100, R{{0, 1}, {99, 1}}},
      {"bytes= 0-9 ,\t20 - 29 ", 100, R{{0, 10}, {20, 10}}},
      {"bytes=0-9,,20-29,", 100, R{{0, 10}, {20, 10}}},
      {"bytes=0-99,0-99", 100, R{{0, 100}, {0, 100}}},  // the caller decides about too much
      {"bytes=100-,0-1", 100, R{{0, 2}}},               // a spec past the end is dropped
      {"bytes=-0", 100, R{{100, 0}}},
      {"bytes=+5-+9", 100, R{{5, 5}}},                  // signs as integer parsing takes them
      {"bytes=0--0", 100, R{{0, 1}}},
      {"bytes=-5", 0, R{{0, 0}}},
      {"bytes=100-", 100, std::unexpected(RangeError::NoOverlap)},
      {"bytes=100-,200-300", 100, std::unexpected(RangeError::NoOverlap)},
      {"bytes=0-", 0, std::unexpected(RangeError::NoOverlap)},
      {"bytes=9-0", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=5--3", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=a-b", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=5", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=--5", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=-", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=-+", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=0-9,x", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=100-,x", 100, std::unexpected(RangeError::Invalid)},  // a syntax error wins
      {"items=0-9", 100, std::unexpected(RangeError::Invalid)},
      {"Bytes=0-9", 100, std::unexpected(RangeError::Invalid)},
      {" bytes=0-9", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=99999999999999999999-", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=0-99999999999999999999", 100, std::unexpected(RangeError::Invalid)},
      {"bytes=0-9223372036854775807", 100, R{{0, 100}}},
      {"bytes=-9223372036854775807", 100, R{{0, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = parseRange(c.header, c.size);
    // Ends the test on a mismatch, because the lines below read the value or the error of both
    // sides, and reading the side that is not there is undefined.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
}

// Vertical tab and form feed count as white space for isspace(), but not in this parser, so
// trimming with that function would break the last three cases. The second case shows that blanks
// are also allowed around the dash.
TEST(ContentRange, OnlySpaceTabCrAndLfSurroundASpec) {
  struct Case {
    const char* header;
    bool valid;
  } cases[] = {
      {"bytes= \t0-9\r\n", true},
      {"bytes=0 -\n9", true},
      {"bytes=\v0-9", false},
      {"bytes=0-9\f", false},
      {"bytes=0\v-9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRange(c.header, 100).has_value(), c.valid) << c.header;
}

// ---------------------------------------------------------------------------------------------
// Serving over real HTTP, checked with the curl command-line tool.

// Bytes in memory: the source a caller hands over for generated content.
class StringSource final : public ContentSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  // Returns fewer bytes than asked near the end and 0 from the end on: with 1000 bytes, offset 995
  // and a buffer of 10 give 5.
  Result<std::size_t> readAt(uint64_t offset, std::span<char> buf) override {
    // Has to come first: the subtraction below is unsigned and would wrap around for an offset
    // past the end.
    if (offset >= data_.size()) return std::size_t{0};
    std::size_t n = std::min<std::size_t>(buf.size(), data_.size() - offset);
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }

 private:
  std::string data_;
};

// Claims 1 MiB but fails every read past the first 100 KiB, like a file on a vanishing disk.
class FailingSource final : public ContentSource {
 public:
  uint64_t size() const override { return 1 << 20; }
  // Reads that begin below kGood are clipped to it, so exactly 102400 bytes can be had whatever
  // the piece size, and the read after them fails.
  Result<std::size_t> readAt(uint64_t offset, std::span<char> buf) override {
    if (offset >= kGood) return fail("device gone");
    std::size_t n = std::min<std::size_t>(buf.size(), kGood - offset);
    std::memset(buf.data(), 'x', n);
    return n;
  }
  static constexpr uint64_t kGood = 100 << 10;
};

// Inside single quotes the shell takes everything literally except the quote itself. Each one is
// therefore written as a closing quote, an escaped quote and an opening quote, so it's becomes
// 'it'\''s'.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A file that cannot be opened gives an empty string and no failure. runCurl() relies on this when
// curl stopped before writing a head. Binary mode keeps the bytes as they are.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces earlier content. The function must return void, because a failed ASSERT_TRUE leaves it
// with a plain return.
void writeFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

// An exitCode of -1 means that the command did not end normally, and a status of 0 that no status
// line was found.
struct CurlAnswer {
  int exitCode = -1;
  int status = 0;
  Headers headers;  // of the final answer
  std::string body;
};

// Runs `curl` with `args` (each passed as one word), keeping the head and the body apart.
CurlAnswer runCurl(const fs::path& scratch, const std::vector<std::string>& args) {
  fs::path headFile = scratch / "head.txt";
  fs::path bodyFile = scratch / "body.bin";
  // The two paths are reused by each call, so leftovers must go first. Otherwise a run that writes
  // no body would seem to return the one before.
  fs::remove(headFile);
  fs::remove(bodyFile);
  // -s with -S hides the progress display but keeps error messages, --noproxy '*' stops a proxy
  // setting from diverting the loopback requests, and -m 30 bounds a hang. args follow these
  // options, so a test can override them with a later one, such as -m 10.
  std::string cmd = "curl -s -S --noproxy '*' -m 30 -D " + shellQuote(headFile.string()) + " -o " +
                    shellQuote(bodyFile.string());
  for (const auto& a : args) cmd += " " + shellQuote(a);
  CurlAnswer out;
  int rc = std::system(cmd.c_str());
  // system() returns a wait status and not the exit code, which has to be taken out of it.
  out.exitCode = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  std::istringstream head(readFile(headFile));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A new status line begins a new head. After an interim answer such as 100 Continue, the
    // fields gathered so far are dropped, so only those of the final answer remain.
    if (line.starts_with("HTTP/")) {
      out.headers = Headers();
      // atoi reads the digits after the first space and stops at the next one: HTTP/1.1 206
      // Partial Content gives 206.
      out.status = std::atoi(line.c_str() + line.find(' ') + 1);
      continue;
    }
    auto colon = line.find(':');
    // Skips lines without a colon, such as the blank one that ends the head.
    if (colon == std::string::npos) continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    out.headers.add(line.substr(0, colon), value);
  }
  // With -I curl reads no body and prints the head as its output: HEAD answers carry no body, as
  // HeadSendsNoBodyBytes checks on the wire.
  bool headOnly = std::ranges::find(args, "-I") != args.end();
  if (!headOnly && fs::exists(bodyFile)) out.body = readFile(bodyFile);
  return out;
}

// One part of a multipart answer: its own header fields and the bytes between the blank line and
// the next delimiter.
struct Part {
  Headers headers;
  std::string data;
};

// Splits a multipart/byteranges body; fails the test when it is not well formed.
std::vector<Part> parseByteranges(const std::string& contentType, const std::string& body) {
  std::vector<Part> parts;
  const std::string prefix = "multipart/byteranges; boundary=";
  // EXPECT reports the failure and the if leaves the function; ASSERT cannot be used here because
  // the function returns a value.
  EXPECT_TRUE(contentType.starts_with(prefix)) << contentType;
  if (!contentType.starts_with(prefix)) return parts;
  // In the body, the announced boundary is preceded by two dashes.
  const std::string delimiter = "--" + contentType.substr(prefix.size());
  std::size_t pos = 0;
  if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) {
    ADD_FAILURE() << "body does not open with the boundary: " << body.substr(0, 100);
    return parts;
  }
  pos = delimiter.size() + 2;
  // At the top of each round pos stands on the first header line of a part. The loop ends at the
  // closing delimiter or at the first thing out of place, returning the parts read so far.
  while (true) {
    std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) {
      ADD_FAILURE() << "part head not closed";
      return parts;
    }
    Part part;
    std::istringstream head(body.substr(pos, headEnd - pos));
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(": ");
      if (colon != std::string::npos) part.headers.add(line.substr(0, colon), line.substr(colon + 2));
    }
    std::size_t dataStart = headEnd + 4;
    // The line break before a delimiter belongs to the delimiter and not to the data, so it is
    // part of the search and is left out of the part.
    std::size_t dataEnd = body.find("\r\n" + delimiter, dataStart);
    if (dataEnd == std::string::npos) {
      ADD_FAILURE() << "part not closed";
      return parts;
    }
    part.data = body.substr(dataStart, dataEnd - dataStart);
    parts.push_back(std::move(part));
    pos = dataEnd + 2 + delimiter.size();
    // Comparing up to npos takes in the whole rest, so the closing dashes and line break must be
    // the very end of the body. Any other delimiter must be followed by a line break and another
    // part.
    if (body.compare(pos, std::string::npos, "--\r\n") == 0) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) {
      ADD_FAILURE() << "junk after a part: " << body.substr(pos, 20);
      return parts;
    }
    pos += 2;
  }
}

// The effective capabilities that let root read any file are dropped on the calling thread
// while this lives, so that permission checks apply; threads started meanwhile inherit that.
class FilePermissionsEnforced {
 public:
  // The pid in the header stays 0, which means the calling thread. If either system call fails,
  // active_ remains false and the destructor leaves the capabilities alone.
  FilePermissionsEnforced() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct dropped[2];
    std::memcpy(dropped, saved_, sizeof dropped);
    // This version keeps the capabilities in two 32-bit words: the number divided by 32 picks the
    // word and the remainder the bit, so number 2 is bit 2 of word 0. Only the effective set is
    // cleared. The permitted set stays as it was, which is what allows the destructor to raise
    // them again.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) dropped[cap / 32].effective &= ~(1u << (cap % 32));
    active_ = ::syscall(SYS_capset, &header_, dropped) == 0;
  }
  ~FilePermissionsEnforced() {
    // capset changes only the calling thread, so the object has to be destroyed on the thread that
    // created it.
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// 2025-03-01 06:05:09.5 UTC: a time with a fraction, which validators must ignore.
const Clock::time_point kModTime = time_point_cast<Clock::duration>(sys_days(2025y / 3 / 1) + 6h + 5min + 9s + 500ms);
// The text form of kModTime, with its half second dropped. The file test gives note.txt a time in
// the same second and expects this text as well.
constexpr const char* kLastModified = "Sat, 01 Mar 2025 06:05:09 GMT";
constexpr const char* kText = "text/plain; charset=utf-8";
// Marks a header that must be missing.
constexpr const char* kAbsent = nullptr;

std::string sampleText() {
  // Neighbouring bytes differ, so an answer off by one byte shows.
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  // 7 and 36 have no common factor, so the steps visit all 36 characters before the pattern
  // repeats: 0, 7, e, l and so on.
  for (int i = 0; i < 1000; ++i) s += alphabet[static_cast<std::size_t>(i * 7 % 36)];
  return s;
}

// Each test gets a fresh folder with site for served files and scratch for curl's output. Tests
// call start() themselves, so they can prepare files, or drop capabilities, before the server
// exists.
class ContentServing : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and the real name is
    // known only after the call.
    std::string pattern = (fs::temp_directory_path() / "keldaro-content-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
    fs::create_directories(dir_ / "site");
    scratch_ = dir_ / "scratch";
    fs::create_directories(scratch_);
  }

  void TearDown() override {
    // The server goes first because its handlers read text_ and the site folder. The error_code
    // overload keeps a failed clean-up from throwing.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path site() const { return dir_ / "site"; }

  void start() {
    server_ = std::make_unique<test::TestServer>([this](Router& r) {
      // The query lets a case shape the answer without a route of its own: etag, type and coding
      // set headers before serveContent() looks at them, unknown-time passes no time and epoch
      // passes time zero.
      auto memory = [this](Context& ctx) {
        if (auto etag = ctx.query("etag")) ctx.responseHeaders().set("ETag", *etag);
        if (auto type = ctx.query("type")) ctx.responseHeaders().set("Content-Type", *type);
        if (auto coding = ctx.query("coding")) ctx.responseHeaders().set("Content-Encoding", *coding);
        std::optional<Clock::time_point> mod = kModTime;
        if (ctx.query("unknown-time")) mod.reset();
        if (ctx.query("epoch")) mod = Clock::time_point{};
        // Lives only as long as the handler's call, so serveContent() must have finished reading
        // when it returns.
        StringSource source(text_);
        serveContent(ctx, ctx.queryOr("name", "data"), mod, source);
      };
      // POST is there because conditional headers act differently for methods other than GET and
      // HEAD.
      for (const char* method : {"GET", "HEAD", "POST"}) r.handle(method, "/mem", {memory});
      // The wildcard value begins with a slash, which substr(1) removes. Left in place, it would
      // make the right side an absolute path, and the path operator would then drop site().
      auto files = [this](Context& ctx) { ctx.file(site() / std::string(ctx.param("name")).substr(1)); };
      for (const char* method : {"GET", "HEAD"}) r.handle(method, "/files/*name", {files});
      r.get("/failing", [](Context& ctx) {
        FailingSource source;
        serveContent(ctx, "big.bin", std::nullopt, source);
      });
    });
    ASSERT_NE(server_->port(), 0);
  }

  // The address goes last, behind the options of the case.
  CurlAnswer curl(std::string_view path, std::vector<std::string> args = {}) {
    args.push_back(server_->url(path));
    return runCurl(scratch_, args);
  }

  const std::string text_ = sampleText();
  fs::path dir_;
  fs::path scratch_;
  std::unique_ptr<test::TestServer> server_;
};

// args are curl options: -r 0-9 makes it send Range: bytes=0-9. Only the headers listed are
// compared, so an empty list leaves them unchecked, while the body is compared each time.
struct ExchangeCase {
  const char* name;
  const char* path;
  std::vector<std::string> args;
  int status;
  std::vector<std::pair<const char*, const char*>> headers;  // kAbsent: must be missing
  std::string body;
};

void expectAnswer(const ExchangeCase& c, const CurlAnswer& got) {
  SCOPED_TRACE(c.name);
  // curl ends with 0 for answers such as 404 and 416 too, because it is run without -f. Another
  // code means that the transfer itself failed.
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.status, c.status);
  for (const auto& [name, value] : c.headers) {
    // Compares pointers: the marker is null, so it has to be sorted out before the value is used
    // as text.
    if (value == kAbsent) {
      EXPECT_FALSE(got.headers.has(name)) << name << ": " << got.headers.get(name);
    } else {
      EXPECT_EQ(got.headers.get(name), value) << name;
    }
  }
  EXPECT_EQ(got.body, c.body);
}

// Ranges that add up to more than the content are answered with the whole: 0-999 twice would be
// 2000 of 1000 bytes, hence the 200. A range past the end gives 416 with the size in
// Content-Range, whereas a malformed header gives 416 without that field. The other unit is sent
// with -H because -r writes bytes= itself.
TEST_F(ContentServing, RangesAnswerAsClientsExpect) {
  start();
  const std::string& t = text_;
  const ExchangeCase cases[] = {
      {"whole", "/mem", {}, 200,
       {{"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}, {"Content-Type", kText}, {"Last-Modified", kLastModified},
        {"Content-Range", kAbsent}, {"Transfer-Encoding", kAbsent}},
       t},
      {"single range", "/mem", {"-r", "0-9"}, 206,
       {{"Content-Range", "bytes 0-9/1000"}, {"Content-Length", "10"}, {"Accept-Ranges", "bytes"}, {"Content-Type", kText}},
       t.substr(0, 10)},
      {"range in the middle", "/mem", {"-r", "500-503"}, 206, {{"Content-Range", "bytes 500-503/1000"}}, t.substr(500, 4)},
      {"suffix range", "/mem", {"-r", "-10"}, 206, {{"Content-Range", "bytes 990-999/1000"}, {"Content-Length", "10"}},
       t.substr(990)},
      {"open range", "/mem", {"-r", "995-"}, 206, {{"Content-Range", "bytes 995-999/1000"}, {"Content-Length", "5"}},
       t.substr(995)},
      {"end past the size is clipped", "/mem", {"-r", "998-5000"}, 206, {{"Content-Range", "bytes 998-999/1000"}},
       t.substr(998)},
      {"suffix longer than the content", "/mem", {"-r", "-5000"}, 206, {{"Content-Range", "bytes 0-999/1000"}}, t},
      {"ranges adding up to more than the whole", "/mem", {"-r", "0-999,0-999"}, 200,
       {{"Content-Length", "1000"}, {"Content-Range", kAbsent}, {"Content-Type", kText}}, t},
      {"unsatisfiable", "/mem", {"-r", "1000-"}, 416,
       {{"Content-Range", "bytes */1000"}, {"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"},
        {"Last-Modified", kAbsent}},
       "invalid range: failed to overlap\n"},
      {"syntax error", "/mem", {"-H", "Range: bytes=9-0"}, 416,
       {{"Content-Range", kAbsent}, {"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}}, "invalid range\n"},
      {"other unit", "/mem", {"-H", "Range: items=0-9"}, 416, {{"Content-Range", kAbsent}}, "invalid range\n"},
      {"syntax error beats no overlap", "/mem", {"-H", "Range: bytes=2000-,x"}, 416, {{"Content-Range", kAbsent}},
       "invalid range\n"},
      {"HEAD whole", "/mem", {"-I"}, 200,
       {{"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}, {"Content-Type", kText}, {"Last-Modified", kLastModified}},
       ""},
      {"HEAD range", "/mem", {"-I", "-r", "10-19"}, 206, {{"Content-Length", "10"}, {"Content-Range", "bytes 10-19/1000"}},
       ""},
      {"type set by the caller stays", "/mem?type=application/x-thing", {"-r", "0-1"}, 206,
       {{"Content-Type", "application/x-thing"}}, t.substr(0, 2)},
      // The length would be that of the uncompressed bytes.
      {"caller's coding leaves the length out", "/mem?coding=identity-test", {}, 200,
       {{"Content-Length", kAbsent}, {"Transfer-Encoding", "chunked"}}, t},
  };
  for (const auto& c : cases) expectAnswer(c, curl(c.path, c.args));
}

TEST_F(ContentServing, MultipleRangesComeAsByterangesParts) {
  start();
  std::string getLength;
  // GET has to go first, since the HEAD round compares its length with the one stored here.
  for (bool head : {false, true}) {
    SCOPED_TRACE(head ? "HEAD" : "GET");
    std::vector<std::string> args = {"-r", "0-9,20-29,-5"};
    if (head) args.push_back("-I");
    auto got = curl("/mem", args);
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.status, 206);
    EXPECT_FALSE(got.headers.has("Content-Range"));
    std::string type(got.headers.get("Content-Type"));
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    if (head) {
      // Boundaries differ between answers but not in length, so HEAD announces GET's length.
      EXPECT_EQ(got.headers.get("Content-Length"), getLength);
      continue;
    }
    // The announced length must cover the delimiters and part heads as well as the 25 bytes of
    // content.
    EXPECT_EQ(got.headers.get("Content-Length"), std::to_string(got.body.size()));
    getLength = got.headers.get("Content-Length");
    auto parts = parseByteranges(type, got.body);
    ASSERT_EQ(parts.size(), 3u);
    // The ranges are expected in the order asked, and in resolved form: -5 of 1000 bytes comes
    // back as 995-999.
    const std::pair<const char*, std::string> want[] = {
        {"bytes 0-9/1000", text_.substr(0, 10)},
        {"bytes 20-29/1000", text_.substr(20, 10)},
        {"bytes 995-999/1000", text_.substr(995)},
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].headers.get("Content-Range"), want[i].first) << i;
      EXPECT_EQ(parts[i].headers.get("Content-Type"), kText) << i;
      EXPECT_EQ(parts[i].data, want[i].second) << i;
    }
  }
  // Every answer draws its own boundary.
  auto a = curl("/mem", {"-r", "0-1,5-6"});
  auto b = curl("/mem", {"-r", "0-1,5-6"});
  EXPECT_NE(a.headers.get("Content-Type"), b.headers.get("Content-Type"));
}

TEST_F(ContentServing, HeadSendsNoBodyBytes) {
  start();
  // Were any body bytes sent after the HEAD answer, they would stand before the second answer.
  std::string out = test::rawExchange(server_->port(),
                                      "HEAD /mem HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9,20-29\r\n\r\n"
                                      "GET /mem HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nConnection: close\r\n\r\n");
  // Two requests go out on one connection, and only the second one asks for it to be closed.
  ASSERT_TRUE(out.starts_with("HTTP/1.1 206 ")) << out;
  std::size_t firstEnd = out.find("\r\n\r\n");
  ASSERT_NE(firstEnd, std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: multipart/byteranges; boundary="), std::string::npos) << out;
  // The second answer must begin right behind the blank line that ends the first head. Its two
  // body bytes are then the last thing on the connection.
  std::string second = out.substr(firstEnd + 4);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 206 ")) << out;
  EXPECT_TRUE(second.ends_with("\r\n\r\n" + text_.substr(0, 2))) << out;
}

// curl arguments for one request header, and two argument lists joined.
std::vector<std::string> h(std::string line) { return {"-H", std::move(line)}; }
// a is taken by value, so its copy can be extended and returned; the options of b follow those of
// a.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The content's time is 06:05:09.5, but a header can only say 06:05:09. With the fraction
// compared, a client sending back the very date it was given would be told that the content
// changed. A date in If-Range must name exactly that second: an earlier one and a later one both
// give the whole content. The option -d with an empty value makes curl send a POST.
TEST_F(ContentServing, ConditionalRequestsCompareWholeSeconds) {
  start();
  const std::string& t = text_;
  // Shared by the 304 cases: the date is repeated, while the fields that describe a body are left
  // out.
  const std::vector<std::pair<const char*, const char*>> notModified = {
      {"Last-Modified", kLastModified}, {"Content-Type", kAbsent}, {"Content-Range", kAbsent}};
  const ExchangeCase cases[] = {
      {"modified since: same second", "/mem", h("If-Modified-Since: Sat, 01 Mar 2025 06:05:09 GMT"), 304, notModified,
       ""},
      {"modified since: later", "/mem", h("If-Modified-Since: Sat, 01 Mar 2025 07:00:00 GMT"), 304, notModified, ""},
      {"modified since: RFC 850 date", "/mem", h("If-Modified-Since: Saturday, 01-Mar-25 06:05:09 GMT"), 304,
       notModified, ""},
      {"modified since: asctime date", "/mem", h("If-Modified-Since: Sat Mar  1 06:05:09 2025"), 304, notModified, ""},
      {"modified since: HEAD", "/mem", with({"-I"}, h("If-Modified-Since: Sat, 01 Mar 2025 06:05:09 GMT")), 304,
       notModified, ""},
      {"modified since: a second before", "/mem", h("If-Modified-Since: Sat, 01 Mar 2025 06:05:08 GMT"), 200,
       {{"Content-Length", "1000"}, {"Last-Modified", kLastModified}}, t},
      {"modified since: not a date", "/mem", h("If-Modified-Since: yesterday"), 200, {}, t},
      {"modified since: ignored for POST", "/mem",
       with({"-d", ""}, h("If-Modified-Since: Sat, 01 Mar 2025 07:00:00 GMT")), 200, {}, t},
      {"modified since: no time known", "/mem?unknown-time=1", h("If-Modified-Since: Sat, 01 Mar 2025 07:00:00 GMT"),
       200, {{"Last-Modified", kAbsent}}, t},
      {"modified since: epoch counts as unknown", "/mem?epoch=1",
       h("If-Modified-Since: Sat, 01 Mar 2025 07:00:00 GMT"), 200, {{"Last-Modified", kAbsent}}, t},
      {"unmodified since: a second before", "/mem", h("If-Unmodified-Since: Sat, 01 Mar 2025 06:05:08 GMT"), 412,
       {{"Content-Length", "0"}, {"Content-Range", kAbsent}}, ""},
      {"unmodified since: same second", "/mem", h("If-Unmodified-Since: Sat, 01 Mar 2025 06:05:09 GMT"), 200, {}, t},
      {"unmodified since: checked before the range", "/mem",
       with({"-r", "0-9"}, h("If-Unmodified-Since: Sat, 01 Mar 2025 06:05:08 GMT")), 412, {}, ""},
      {"if-range: same date", "/mem", with({"-r", "0-9"}, h("If-Range: Sat, 01 Mar 2025 06:05:09 GMT")), 206,
       {{"Content-Range", "bytes 0-9/1000"}}, t.substr(0, 10)},
      {"if-range: stale date", "/mem", with({"-r", "0-9"}, h("If-Range: Sat, 01 Mar 2025 06:05:08 GMT")), 200,
       {{"Content-Range", kAbsent}, {"Content-Length", "1000"}}, t},
      {"if-range: later date", "/mem", with({"-r", "0-9"}, h("If-Range: Sat, 01 Mar 2025 07:00:00 GMT")), 200, {}, t},
      {"if-range: no time known", "/mem?unknown-time=1",
       with({"-r", "0-9"}, h("If-Range: Sat, 01 Mar 2025 06:05:09 GMT")), 200, {}, t},
      {"if-range: tag without one set", "/mem", with({"-r", "0-9"}, h("If-Range: \"v1\"")), 200, {}, t},
      {"if-range: stale date keeps a bad range from failing", "/mem",
       with({"-r", "5000-"}, h("If-Range: Sat, 01 Mar 2025 06:05:08 GMT")), 200, {}, t},
  };
  for (const auto& c : cases) expectAnswer(c, curl(c.path, c.args));
}

// If-None-Match compares weakly, so W/"v1" matches "v1", while If-Match and If-Range accept no
// weak tag. A matching If-None-Match gives 304 for GET but 412 for POST. Where both are sent, the
// tag condition decides and the date is ignored.
TEST_F(ContentServing, EntityTagsSetByTheCallerAreHonoured) {
  start();
  const std::string& t = text_;
  // %22 is an encoded double quote. The quotes belong to the tag, so the handler sets ETag to "v1"
  // including them.
  const char* tagged = "/mem?etag=%22v1%22";
  const ExchangeCase cases[] = {
      // The tag replaces the date: a 304 with a tag leaves Last-Modified out.
      {"none match: same tag", tagged, h("If-None-Match: \"v1\""), 304,
       {{"ETag", "\"v1\""}, {"Last-Modified", kAbsent}, {"Content-Type", kAbsent}}, ""},
      {"none match: weak form matches", tagged, h("If-None-Match: \"x\", W/\"v1\""), 304, {}, ""},
      {"none match: star", tagged, h("If-None-Match: *"), 304, {}, ""},
      {"none match: other tag", tagged, h("If-None-Match: \"v2\""), 200, {{"ETag", "\"v1\""}}, t},
      // A tag list that does not match outranks a date that would.
      {"none match: beats modified since", tagged,
       with(h("If-None-Match: \"v2\""), h("If-Modified-Since: Sat, 01 Mar 2025 07:00:00 GMT")), 200, {}, t},
      {"none match: POST fails the precondition", tagged, with({"-d", ""}, h("If-None-Match: \"v1\"")), 412, {}, ""},
      {"match: same tag", tagged, h("If-Match: \"v1\""), 200, {}, t},
      {"match: star", tagged, h("If-Match: *"), 200, {}, t},
      {"match: other tag", tagged, h("If-Match: \"v2\""), 412, {}, ""},
      {"match: weak tags never match", tagged, h("If-Match: W/\"v1\""), 412, {}, ""},
      {"match: wins over unmodified since", tagged,
       with(h("If-Match: \"v1\""), h("If-Unmodified-Since: Sat, 01 Mar 2025 06:05:08 GMT")), 200, {}, t},
      {"match: with no tag set", "/mem", h("If-Match: \"v1\""), 412, {}, ""},
      {"if-range: same tag", tagged, with({"-r", "0-9"}, h("If-Range: \"v1\"")), 206,
       {{"Content-Range", "bytes 0-9/1000"}}, t.substr(0, 10)},
      {"if-range: other tag", tagged, with({"-r", "0-9"}, h("If-Range: \"v2\"")), 200, {}, t},
      {"if-range: weak tag", tagged, with({"-r", "0-9"}, h("If-Range: W/\"v1\"")), 200, {}, t},
      {"an error drops the tag", tagged, {"-r", "5000-"}, 416, {{"ETag", kAbsent}}, "invalid range: failed to overlap\n"},
  };
  for (const auto& c : cases) expectAnswer(c, curl(c.path, c.args));
}

TEST_F(ContentServing, ContentTypeByExtensionThenBySniffing) {
  // The s suffix keeps the zero bytes, at which a plain literal would end. The string has 16
  // bytes, the length expected in the HEAD case.
  const std::string png = "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s;
  writeFile(site() / "page.html", png);  // the name wins over the bytes
  writeFile(site() / "UPPER.PNG", "not really a picture");
  writeFile(site() / "picture", png);
  writeFile(site() / "app.js.map", "{\"version\":3}");
  writeFile(site() / "archive.unknown", "PK\x03\x04"s + std::string(20, '\0'));
  writeFile(site() / "blob", "\x00\x01\x02\x03"s);
  start();
  // A known extension decides, in capitals too: page.html holds PNG bytes and still goes out as
  // HTML. Otherwise the first bytes of the content decide, so the same bytes under the name
  // picture give image/png.
  const ExchangeCase cases[] = {
      {"extension", "/files/page.html", {}, 200, {{"Content-Type", "text/html; charset=utf-8"}}, png},
      {"extension in capitals", "/files/UPPER.PNG", {}, 200, {{"Content-Type", "image/png"}}, "not really a picture"},
      {"sniffed picture", "/files/picture", {}, 200, {{"Content-Type", "image/png"}}, png},
      {"extension with no type is sniffed", "/files/app.js.map", {}, 200, {{"Content-Type", kText}}, "{\"version\":3}"},
      {"unknown extension is sniffed", "/files/archive.unknown", {"-r", "0-3"}, 206,
       {{"Content-Type", "application/zip"}}, "PK\x03\x04"},
      {"binary", "/files/blob", {}, 200, {{"Content-Type", "application/octet-stream"}}, "\x00\x01\x02\x03"s},
      // The sniffed type goes into each part as well.
      {"sniffed on HEAD", "/files/picture", {"-I"}, 200, {{"Content-Type", "image/png"}, {"Content-Length", "16"}}, ""},
  };
  for (const auto& c : cases) expectAnswer(c, curl(c.path, c.args));

  auto multi = curl("/files/picture", {"-r", "0-3,8-11"});
  // Bytes 8 to 11 are three zeros and a CR, so the second part also shows that binary data comes
  // through unchanged right up to the delimiter.
  auto parts = parseByteranges(std::string(multi.headers.get("Content-Type")), multi.body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers.get("Content-Type"), "image/png");
  EXPECT_EQ(parts[1].data, png.substr(8, 4));
}

TEST_F(ContentServing, FilesCarryTheirTimeAndMissingOnesAre404) {
  writeFile(site() / "note.txt", "hello\n");
  writeFile(site() / "empty.txt", "");
  writeFile(site() / "secret.txt", "keep out");
  fs::create_directories(site() / "folder");
  // 2025-03-01 06:05:09.25 UTC
  timespec times[2] = {{1740809109, 250000000}, {1740809109, 250000000}};
  // The quarter second must not show: Last-Modified names the whole second, and a request with
  // that date gets 304.
  ASSERT_EQ(::utimensat(AT_FDCWD, (site() / "note.txt").c_str(), times, 0), 0);
  fs::permissions(site() / "secret.txt", fs::perms::none);

  // Root reads anything; without the override the file's mode applies, as for any user.
  FilePermissionsEnforced permissions;
  // Started after the capabilities are dropped, because the server's threads take over the set in
  // force when they are created. Started earlier, they could still read secret.txt as root, and
  // the 403 case would fail.
  start();
  const std::vector<std::pair<const char*, const char*>> plainError = {
      {"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}, {"Last-Modified", kAbsent},
      {"Accept-Ranges", kAbsent}};
  // A folder and a path that leads through a file get the same 404 as an unknown name; only a file
  // that exists but cannot be read gives 403. For the empty file, parseRange() finds no overlap
  // for 0-, yet the answer must be 200 and not 416.
  const ExchangeCase cases[] = {
      {"file", "/files/note.txt", {}, 200,
       {{"Last-Modified", kLastModified}, {"Content-Type", kText}, {"Content-Length", "6"}}, "hello\n"},
      {"file not modified", "/files/note.txt", {"-H", "If-Modified-Since: Sat, 01 Mar 2025 06:05:09 GMT"}, 304, {}, ""},
      {"file range", "/files/note.txt", {"-r", "1-2"}, 206, {{"Content-Range", "bytes 1-2/6"}}, "el"},
      {"empty file", "/files/empty.txt", {}, 200, {{"Content-Length", "0"}}, ""},
      // Clients that always send a Range must still get an empty file.
      {"empty file with a range", "/files/empty.txt", {"-r", "0-"}, 200,
       {{"Content-Length", "0"}, {"Content-Range", kAbsent}}, ""},
      {"missing", "/files/nothing.txt", {}, 404, plainError, "404 page not found\n"},
      {"through a file", "/files/note.txt/more", {}, 404, plainError, "404 page not found\n"},
      {"folder", "/files/folder", {}, 404, plainError, "404 page not found\n"},
      {"unreadable", "/files/secret.txt", {}, 403, plainError, "403 Forbidden\n"},
  };
  for (const auto& c : cases) expectAnswer(c, curl(c.path, c.args));

  // --path-as-is keeps curl from resolving the two dots itself; without it the server would be
  // asked for /files/note.txt and find it.
  auto climbing = curl("/files/folder/../note.txt", {"--path-as-is"});
  EXPECT_EQ(climbing.status, 400);
  EXPECT_EQ(climbing.body, "invalid URL path\n");
}

TEST_F(ContentServing, LargeFileArrivesIntactWholeAndInRanges) {
  constexpr std::size_t kSize = 20 << 20;
  std::string data(kSize, '\0');
  // The fixed seed gives the same bytes on each run. The size is a multiple of 8, so the last copy
  // ends exactly at the end of the string.
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < kSize; i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  writeFile(site() / "big.bin", data);
  start();

  auto whole = curl("/files/big.bin");
  EXPECT_EQ(whole.exitCode, 0);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.get("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(whole.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(whole.headers.has("Transfer-Encoding"));
  ASSERT_EQ(whole.body.size(), kSize);
  // Wrapped in EXPECT_TRUE so that a mismatch does not print two bodies of 20 MiB.
  EXPECT_TRUE(whole.body == data) << "the body differs from the file";

  // Ranges that start and end inside read pieces, across many of them.
  auto middle = curl("/files/big.bin", {"-r", "100001-5000002"});
  EXPECT_EQ(middle.status, 206);
  EXPECT_EQ(middle.headers.get("Content-Range"), "bytes 100001-5000002/" + std::to_string(kSize));
  // Both ends are included: 5000002 - 100001 + 1 = 4900002 bytes.
  EXPECT_TRUE(middle.body == data.substr(100001, 4900002)) << "range differs, size " << middle.body.size();

  // Includes a long first part, one deep in the file and the last three bytes. The inclusive ends
  // give 70001 and 200001 bytes for the first two.
  auto multi = curl("/files/big.bin", {"-r", "0-70000,10000000-10200000,-3"});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.headers.get("Content-Length"), std::to_string(multi.body.size()));
  auto parts = parseByteranges(std::string(multi.headers.get("Content-Type")), multi.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].data == data.substr(0, 70001));
  EXPECT_TRUE(parts[1].data == data.substr(10000000, 200001));
  EXPECT_TRUE(parts[2].data == data.substr(kSize - 3));
  EXPECT_EQ(parts[2].headers.get("Content-Type"), "application/octet-stream");
}

TEST_F(ContentServing, ReadFailureCutsTheAnswerShort) {
  start();
  // This -m follows the one in runCurl() and replaces it. If the server left the connection open
  // after the failed read, curl would run into the limit and end with its time-out code, not 18.
  auto got = curl("/failing", {"-m", "10"});
  // The head, with the full length, has gone out before the read fails, so the status can no
  // longer change. Ending the connection early is what tells the client.
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("Content-Length"), std::to_string(1 << 20));
  // curl: "transfer closed with outstanding read data remaining", not a hang until its time-out.
  EXPECT_EQ(got.exitCode, 18);
  // The bytes read before the failure are still delivered: 100 KiB, or 102400 bytes, out of the 1
  // MiB announced.
  EXPECT_EQ(got.body.size(), FailingSource::kGood);
}

}  // namespace
}  // namespace keldaro::http

// The audit layer over real HTTP: one whole JSON line per request, in data/audit.log under the
// working folder.
#include "middleware/audit.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/router.h"
#include "middleware/recovery.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "utils/time_text.h"

namespace keldaro::middleware {
namespace {

using test::fileMode;
using test::readFile;
using test::ScopedTimeZone;

namespace chr = std::chrono;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Keys in their order, compact, nothing after the object.
const std::regex kRecordShape(
    R"(^\{"timestamp":"[^"]+","user":"[^"]*","method":"[A-Z]+","path":"[^"]*","client_ip":"[^"]*",)"
    R"("status":[0-9]+,"duration":"[^"]+"(,"error":"([^"\\]|\\.)*")?\}$)");
// Whole seconds only, then Z or a signed offset, as in 2001-02-03T04:05:06+08:00. With one offset
// the width is fixed, which lets the tests compare timestamps as text.
const std::regex kTimestampShape(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})$)");

// The file's lines without their line feeds; a trailing fragment without one counts as a line too.
std::vector<std::string> readLines(const fs::path& path) { return test::linesOf(readFile(path)); }

// A client can have its answer before the record reaches the file, so tests poll. This waits for
// at least n lines; where an extra line would be wrong, the test must also compare the count.
bool waitForLines(const fs::path& path, std::size_t n) {
  return test::waitUntil([&] { return readLines(path).size() >= n; });
}

// The line parsed, after checking its shape; null on a malformed line.
ordered_json record(const std::string& line) {
  EXPECT_TRUE(std::regex_match(line, kRecordShape)) << line;
  // With exceptions turned off, bad JSON gives a discarded value, so a malformed line shows up as
  // a test failure with its text instead of a thrown exception.
  auto j = ordered_json::parse(line, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << line;
  if (j.is_discarded()) return nullptr;
  EXPECT_TRUE(std::regex_match(j.value("timestamp", ""), kTimestampShape)) << line;
  return j;
}

// Duration text back to nanoseconds: "850ns", "1.5µs", "12.3ms", "1m30.25s".
std::optional<double> durationNanos(std::string_view text) {
  // The first unit that is a prefix wins, so "ms" must stand before "m". Otherwise "12.3ms" would
  // be read as 12.3 minutes and leave an "s" with no number, giving nullopt. In "1m30.25s" the
  // loop adds 1 x 60e9 and 30.25 x 1e9, 90.25e9 in all.
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"µs", 1e3}, {"ms", 1e6}, {"h", 3600e9}, {"m", 60e9}, {"s", 1e9}};
  double total = 0;
  while (!text.empty()) {
    std::size_t digits = text.find_first_not_of("0123456789.");
    // Refuses a unit with no number before it as well as a number with no unit after it, so a bare
    // "0" is no duration. Empty text never gets here and counts as 0.
    if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
    double value = std::stod(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    bool known = false;
    for (auto [unit, scale] : kUnits) {
      if (text.starts_with(unit)) {
        total += value * scale;
        text.remove_prefix(unit.size());
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return total;
}

// Returns only when the socket can no longer be read or written. The audit layer wraps this call,
// which is why a socket's record covers its whole life.
void echo(http::Context& ctx) {
  // Refuses any Origin, so a test can see how a refused upgrade is recorded.
  auto ws = ctx.upgradeWebSocket({.checkOrigin = [](std::string_view origin) { return origin.empty(); }});
  if (!ws) return;
  while (auto m = (*ws)->read()) {
    if (!(*ws)->write(m->type, m->data)) break;
  }
}

// Holds at most 64 KiB of the body at a time, so memory growth seen during a large upload cannot
// come from here. A read error ends the loop like the end of the body does, so a test has to
// compare the answered count with the size it sent.
void readWholeBody(http::Context& ctx) {
  std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  while (true) {
    auto n = ctx.body().read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  ctx.string(200, std::to_string(total));
}

// The global layers in the server's order: recovery, then a stand-in for CORS answering
// pre-flights, then the audit layer, then a stand-in for the token check that takes the user from
// the query parameter "as".
std::function<void(http::Router&)> auditedRoutes(AuditLog& log) {
  // The order decides what is recorded. A pre-flight stops before the audit layer, and an
  // exception passes through it to recovery, so neither leaves a line. The user is set inside the
  // audit layer, which can therefore know it only after the inner handlers have run. The log is
  // captured by reference and must outlive the server.
  return [&log](http::Router& r) {
    r.use(recovery(false));
    r.use([](http::Context& ctx) {
      if (ctx.method() == "OPTIONS") ctx.abortWithStatus(204);
    });
    r.use(UserModeBoundary(log));
    r.use([](http::Context& ctx) {
      if (auto user = ctx.query("as")) ctx.set("user", *user);
    });
    r.get("/ok", [](http::Context& ctx) { ctx.string(200, "ok"); });
    r.get("/deny/:status", [](http::Context& ctx) { ctx.abortWithStatus(std::stoi(std::string(ctx.param("status")))); });
    // JSON has no NaN, so this answer cannot be serialised; it serves to produce an error that
    // comes from the context rather than from the handler.
    r.get("/nan", [](http::Context& ctx) { ctx.json(200, ordered_json(std::nan(""))); });
    r.get("/errors/:n", [](http::Context& ctx) {
      int n = std::stoi(std::string(ctx.param("n")));
      for (int i = 1; i <= n; ++i) ctx.addError("failure " + std::to_string(i));
      ctx.string(200, "ok");
    });
    r.get("/panic", [](http::Context&) { throw std::runtime_error("boom"); });
    r.get("/ws/echo", echo);
    r.post("/upload", readWholeBody);
  };
}

// A fresh working folder with an audit log of its own in "data".
class AuditLogTest : public testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "data" / "audit.log"; }
  // Records are written off the request threads: wait for those handed over so far.
  void flushed() { ASSERT_TRUE(log_.flush(chr::steady_clock::now() + chr::seconds(10))); }

  // The order matters: the working folder is changed before the log is made with its relative
  // "data" path, and on the way out the log is destroyed before the folder it writes to.
  test::TempDir dir_;
  test::ScopedChdir cd_{dir_.path()};
  AuditLog log_{"data"};
};

TEST_F(AuditLogTest, RecordsUserMethodPathClientAndStatus) {
  struct Case {
    std::string target;
    long status;
    std::string user;
    std::string path;
  };
  // A missing and an empty "as" both give "anonymous". Refused requests and paths with no route
  // are recorded like the others, and the query is never part of the path.
  const Case cases[] = {
      {"/ok", 200, "anonymous", "/ok"},
      {"/ok?as=admin", 200, "admin", "/ok"},
      {"/ok?as=", 200, "anonymous", "/ok"},
      {"/deny/401", 401, "anonymous", "/deny/401"},
      {"/deny/403?as=admin", 403, "admin", "/deny/403"},
      {"/no/such/route", 404, "anonymous", "/no/such/route"},
      // The path as sent, escapes kept.
      {"/caf%C3%A9", 404, "anonymous", "/café"},  // the decoded path
      {"/ok?as=%3Cb%26%3E", 200, "<b&>", "/ok"},
  };
  test::TestServer server(auditedRoutes(log_));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    EXPECT_EQ(test::get(server.url(c.target)).status, c.status);
    // One request is sent at a time and its line awaited before the next, so line i belongs to
    // case i.
    ASSERT_TRUE(waitForLines(file(), i + 1));
    std::string line = readLines(file())[i];
    auto j = record(line);
    EXPECT_EQ(j["user"], c.user);
    EXPECT_EQ(j["method"], "GET");
    EXPECT_EQ(j["path"], c.path);
    EXPECT_EQ(j["client_ip"], "127.0.0.1");
    EXPECT_EQ(j["status"], c.status);
    EXPECT_FALSE(j.contains("error"));
    // HTML-sensitive characters are escaped in the file itself.
    if (c.user == "<b&>") {
      // Parsing turns the escapes back into characters, so they can be seen only in the raw line.
      EXPECT_NE(line.find(R"("user":"\u003cb\u0026\u003e")"), std::string::npos) << line;
    }
  }
}

TEST_F(AuditLogTest, ConcurrentRequestsLeaveOneWholeLineEach) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 50;
  // Client threads only count failures; the check is made once, on the test's own thread.
  std::atomic<int> failures = 0;
  {
    test::TestServer server(auditedRoutes(log_));
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Odd i adds the admin user: 25 of a thread's 50 requests, so 400 of the 800 in total. A
          // line mixed from two requests would break the record's shape or this count.
          std::string target = fmt::format("/ok?t={}&i={}{}", t, i, i % 2 ? "&as=admin" : "");
          if (test::get(server.url(target)).status != 200) ++failures;
        }
      });
    }
    for (auto& c : clients) c.join();
  }  // the server joins its workers, so every record is handed over
  // The order is needed: destroying the server hands over the last records, and flush then waits
  // until they are written. A flush while workers still ran could miss some.
  flushed();
  EXPECT_EQ(failures, 0);
  std::string text = readFile(file());
  EXPECT_TRUE(text.ends_with('\n'));
  auto lines = readLines(file());
  ASSERT_EQ(lines.size(), std::size_t(kThreads * kPerThread));
  int admins = 0;
  for (const auto& line : lines) {
    auto j = record(line);
    EXPECT_EQ(j["path"], "/ok") << line;
    EXPECT_EQ(j["status"], 200) << line;
    if (j["user"] == "admin") ++admins;
  }
  EXPECT_EQ(admins, kThreads * kPerThread / 2);
}

TEST_F(AuditLogTest, RequestsAnsweredOutsideTheLayerLeaveNoRecord) {
  {
    test::TestServer server(auditedRoutes(log_));
    EXPECT_EQ(test::fetch({.method = "OPTIONS", .url = server.url("/ok")}).status, 204);
    EXPECT_EQ(test::get(server.url("/panic")).status, 500);
    // This request does pass the layer. Its line shows that the log works, so a count of one means
    // the two requests before it left nothing.
    EXPECT_EQ(test::get(server.url("/ok?last")).status, 200);
  }
  flushed();
  auto lines = readLines(file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(record(lines[0])["path"], "/ok");
}

TEST_F(AuditLogTest, NeverWritesTheQueryHeadersOrBody) {
  {
    test::TestServer server(auditedRoutes(log_));
    EXPECT_EQ(test::fetch({.url = server.url("/ok?token=SECRET1&x=1"),
                           .headers = {{"Authorization", "Bearer SECRET2"}}})
                  .status,
              200);
    EXPECT_EQ(test::fetch({.method = "POST", .url = server.url("/upload?token=SECRET3"), .body = "SECRET4"}).status, 200);
  }
  flushed();
  std::string text = readFile(file());
  // Two lines must exist first, or the searches below would pass on an empty file. Looking for a
  // bare '?' also catches a query written without its secret value.
  EXPECT_EQ(readLines(file()).size(), 2u);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(text.find('?'), std::string::npos) << text;
}

TEST_F(AuditLogTest, AttachedErrorsAreNumberedOnePerLine) {
  std::string tenErrors;
  // Numbers are padded to two digits, so the first is "#01" and the tenth "#10".
  for (int i = 1; i <= 10; ++i) tenErrors += fmt::format("Error #{:02d}: failure {}\n", i, i);
  struct Case {
    std::string target;
    std::optional<std::string> error;  // nullopt: no "error" key
  };
  const Case cases[] = {
      {"/nan", "Error #01: json: unsupported value: NaN\n"},
      {"/errors/0", std::nullopt},
      {"/errors/2", "Error #01: failure 1\nError #02: failure 2\n"},
      {"/errors/10", tenErrors},
  };
  test::TestServer server(auditedRoutes(log_));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.target);
    EXPECT_EQ(test::get(server.url(c.target)).status, 200);
    ASSERT_TRUE(waitForLines(file(), i + 1));
    auto j = record(readLines(file())[i]);
    if (c.error) {
      EXPECT_EQ(j.value("error", "<none>"), *c.error);
    } else {
      EXPECT_FALSE(j.contains("error"));
    }
  }
}

TEST_F(AuditLogTest, WebSocketIsRecordedOnceWhenItEndsWith200AndItsWholeLife) {
  test::TestServer server(auditedRoutes(log_));
  test::WsClient client;
  ASSERT_TRUE(client.connect(server.port(), "/ws/echo"));
  auto connected = chr::steady_clock::now();
  // Keep the socket busy long enough that its life dwarfs the upgrade itself.
  int echoes = 0;
  while (chr::steady_clock::now() - connected < chr::milliseconds(200)) {
    ASSERT_TRUE(client.send("ping " + std::to_string(echoes)));
    auto m = client.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "ping " + std::to_string(echoes));
    ++echoes;
  }
  EXPECT_TRUE(readLines(file()).empty()) << "recorded while the socket was open";
  // Taken before the close, while the handler is still running, and counted from after the
  // upgrade. The recorded duration starts earlier and ends later, so it can only be longer.
  auto lived = chr::steady_clock::now() - connected;
  client.close();

  ASSERT_TRUE(waitForLines(file(), 1));
  auto j = record(readLines(file())[0]);
  EXPECT_EQ(j["path"], "/ws/echo");
  // The handshake itself answers 101; a finished socket is recorded as 200.
  EXPECT_EQ(j["status"], 200);
  auto nanos = durationNanos(j.value("duration", ""));
  ASSERT_TRUE(nanos) << j.dump();
  EXPECT_GE(*nanos, double(chr::duration_cast<chr::nanoseconds>(lived).count())) << j.dump();

  // A refused upgrade is an ordinary answer.
  test::WsClient refused;
  // The handler's origin check accepts only an empty Origin, so this header makes the upgrade fail
  // with 403.
  EXPECT_FALSE(refused.connect(server.port(), "/ws/echo", {{"Origin", "http://elsewhere.example"}}));
  EXPECT_EQ(refused.status(), 403);
  ASSERT_TRUE(waitForLines(file(), 2));
  EXPECT_EQ(record(readLines(file())[1])["status"], 403);
  // Exactly two: neither the closed socket nor the refused one was recorded twice.
  EXPECT_EQ(readLines(file()).size(), 2u);
}

TEST_F(AuditLogTest, TimestampIsLocalTimeToTheSecondWithTheZoneOffset) {
  struct Case {
    const char* tz;
    std::string suffix;
  };
  // POSIX zone text gives the hours to add to local time to reach UTC, so its sign is the reverse
  // of the written offset: "XST-8" is eight hours ahead and prints +08:00, while "XST+5" prints
  // -05:00.
  const Case cases[] = {{"UTC0", "Z"}, {"XST-8", "+08:00"}, {"XST+5", "-05:00"}, {"XST-5:30", "+05:30"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.tz);
    ScopedTimeZone tz(c.tz);
    auto before = chr::system_clock::now();
    {
      test::TestServer server(auditedRoutes(log_));
      EXPECT_EQ(test::get(server.url("/ok")).status, 200);
    }
    flushed();
    auto after = chr::system_clock::now();
    auto lines = readLines(file());
    // The same log serves the four zones, so the file grows by one line per round.
    ASSERT_EQ(lines.size(), i + 1);
    std::string ts = record(lines[i]).value("timestamp", "");
    EXPECT_TRUE(ts.ends_with(c.suffix)) << ts;
    // Same offset and fixed width: text order is time order.
    EXPECT_GE(ts, utils::rfc3339(before, utils::localUtcOffset(before)));
    EXPECT_LE(ts, utils::rfc3339(after, utils::localUtcOffset(after)));
  }
}

TEST_F(AuditLogTest, TimestampIsArrivalWhileLinesFollowCompletion) {
  // entered tells the test that the slow request is inside its handler, and the promise holds it
  // there until the test lets go.
  std::atomic<bool> entered = false;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto routes = [&](http::Router& r) {
    auditedRoutes(log_)(r);
    r.get("/hold", [&](http::Context& ctx) {
      entered = true;
      released.wait();
      ctx.string(200, "held");
    });
  };
  // Declared after the flag, the future and the routes, so the server is destroyed first and no
  // handler outlives what it refers to.
  test::TestServer server(routes);
  auto stamp = [](chr::system_clock::time_point t) { return utils::rfc3339(t, utils::localUtcOffset(t)); };

  auto sent = chr::system_clock::now();
  std::thread slow([&] { EXPECT_EQ(test::get(server.url("/hold")).status, 200); });
  // No ASSERT until the slow request is released: it would leave the thread blocked.
  EXPECT_TRUE(test::waitUntil([&] { return entered.load(); }));
  // The handler has been entered by now, so the true arrival lies between sent and this moment.
  auto arrived = chr::system_clock::now();
  // Sent second but finished first, so its line comes first in the file.
  EXPECT_EQ(test::get(server.url("/ok")).status, 200);
  EXPECT_TRUE(waitForLines(file(), 1));
  // Hold the slow request into a later second, so a timestamp taken at its end would show.
  auto heldFrom = chr::steady_clock::now();
  // Timestamps have whole seconds, so the clock must reach a later one before a time taken at the
  // end would differ from the arrival. That takes about a second at most; the limit is three.
  EXPECT_TRUE(test::waitUntil([&] { return stamp(chr::system_clock::now()) > stamp(arrived); }, chr::seconds(3)));
  // Measured before the release, so the recorded duration must be at least this long.
  auto held = chr::steady_clock::now() - heldFrom;
  release.set_value();
  slow.join();
  ASSERT_TRUE(waitForLines(file(), 2));

  auto lines = readLines(file());
  auto fast = record(lines[0]);
  auto late = record(lines[1]);
  EXPECT_EQ(fast["path"], "/ok");
  EXPECT_EQ(late["path"], "/hold");
  std::string ts = late.value("timestamp", "");
  EXPECT_GE(ts, stamp(sent));
  EXPECT_LE(ts, stamp(arrived));
  // The second line carries the earlier or equal time: a reader cannot assume that the file is
  // sorted by timestamp.
  EXPECT_LE(ts, fast.value("timestamp", ""));
  auto nanos = durationNanos(late.value("duration", ""));
  ASSERT_TRUE(nanos) << lines[1];
  EXPECT_GE(*nanos, double(chr::duration_cast<chr::nanoseconds>(held).count())) << lines[1];
}

TEST_F(AuditLogTest, CreatesTheFolder0755AndTheFile0666) {
  // A usual mask of 022 would turn 0666 into 0644 and hide the requested mode. The mask belongs to
  // the whole process, so it is put back before the first ASSERT in this body, which would return
  // early.
  mode_t previous = ::umask(0);
  {
    test::TestServer server(auditedRoutes(log_));
    EXPECT_EQ(test::get(server.url("/ok")).status, 200);
  }
  flushed();
  ::umask(previous);
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat("data", &folder), 0);
  // The local struct hides the fixture's file(), hence the explicit this.
  ASSERT_EQ(::stat(this->file().c_str(), &file), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  // 07777 drops the file type but keeps the set-id and sticky bits, so a stray one of those would
  // fail too.
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(file.st_mode & 07777, 0666u);
  EXPECT_EQ(readLines(this->file()).size(), 1u);
}

TEST_F(AuditLogTest, AppendsToAnExistingFile) {
  // Written after the log object was made but before its first record. The old line is not JSON
  // and must survive as it is, which shows that the file is neither emptied nor checked.
  dir_.write("data/audit.log", "an earlier run\n");
  {
    test::TestServer server(auditedRoutes(log_));
    EXPECT_EQ(test::get(server.url("/ok")).status, 200);
  }
  flushed();
  auto lines = readLines(file());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "an earlier run");
  EXPECT_EQ(record(lines[1])["path"], "/ok");
}

TEST_F(AuditLogTest, OpensTheFileOnceAndKeepsWritingToIt) {
  test::TestServer server(auditedRoutes(log_));
  EXPECT_EQ(test::get(server.url("/ok?first")).status, 200);
  ASSERT_TRUE(waitForLines(file(), 1));
  // The wait above ensures the file is open. A rename does not affect an open descriptor, so the
  // next record follows the folder to its new place and "data" is not made again.
  fs::rename(dir_.path() / "data", dir_.path() / "moved");
  EXPECT_EQ(test::get(server.url("/deny/401")).status, 401);
  auto moved = dir_.path() / "moved" / "audit.log";
  ASSERT_TRUE(waitForLines(moved, 2));
  EXPECT_EQ(record(readLines(moved)[1])["status"], 401);
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(AuditLogTest, UnopenableFileIsReportedOnceAndEveryRecordDropped) {
  test::LogCapture captured;
  // A plain file under that name means the folder cannot be made and the log cannot be opened,
  // while requests must still get their normal answers.
  dir_.write("data", "a file where the folder should be");
  {
    test::TestServer server(auditedRoutes(log_));
    EXPECT_EQ(test::get(server.url("/ok")).status, 200);
    EXPECT_EQ(test::get(server.url("/deny/401")).status, 401);
    fs::remove(dir_.path() / "data");
    // Writable now, but the one open already failed.
    EXPECT_EQ(test::get(server.url("/ok")).status, 200);
  }
  std::string text = captured.text();
  std::size_t first = text.find("Failed to open audit log file: ");
  ASSERT_NE(first, std::string::npos) << text;
  // Searching again from just past the first hit proves there is no second report, though three
  // requests were served.
  EXPECT_EQ(text.find("Failed to open audit log file: ", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("data/audit.log"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

// Reads the memory high-water mark of this process, in KiB.
long peakRssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The label is six characters long. std::stol skips the blanks after it and stops at the unit,
    // so "VmHWM:   20480 kB" gives 20480. Without such a line the result is -1, which the caller's
    // check on base rejects.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(AuditLogTest, LargeUploadStreamsThroughTheLayer) {
  // 64 MiB, or 67108864 bytes, written below as 64 chunks of 1 MiB. The stream's scope closes the
  // file before curl reads it.
  constexpr std::size_t kSize = 64u << 20;
  auto upload = dir_.path() / "upload.bin";
  {
    std::ofstream out(upload, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < kSize / chunk.size(); ++i) out << chunk;
  }
  test::TestServer server(auditedRoutes(log_));
  // Forget the peak so far: "5" resets VmHWM to the current size.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long base = peakRssKib();
  ASSERT_GT(base, 0);
  // curl runs as a process of its own, so its memory does not count in this one's peak. -T alone
  // would send a PUT, hence the explicit POST.
  test::ChildProcess curl({.argv = {"curl", "-sS", "-X", "POST", "-T", upload.string(), server.url("/upload")}});
  ASSERT_TRUE(curl.started());
  auto status = curl.wait(chr::seconds(60));
  ASSERT_TRUE(status) << "curl did not finish";
  EXPECT_EQ(*status, 0) << curl.err();
  // The handler answers with the number of bytes it read, so this proves that the whole body
  // arrived.
  EXPECT_EQ(curl.out(), std::to_string(kSize));
  // The limit is 16 MiB, a quarter of the body. A layer that collected the upload before passing
  // it on would add about 64 MiB and fail.
  EXPECT_LT(peakRssKib() - base, 16 * 1024) << "KiB more at the peak";
  ASSERT_TRUE(waitForLines(file(), 1));
  auto j = record(readLines(file())[0]);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["status"], 200);
}

// A server's default folder is "data" under the working folder.
TEST(AuditLogFolder, RelativeFolderWritesUnderTheWorkingFolder) {
  test::TempDir dir;
  test::ScopedChdir cd(dir.path());
  // Made after the change of folder, so that "data" resolves inside the temporary one.
  AuditLog log("data");
  {
    test::TestServer server([&log](http::Router& r) {
      r.use(UserModeBoundary(log));
      r.get("/ok", [](http::Context& ctx) { ctx.string(200, "ok"); });
    });
    ASSERT_EQ(test::get(server.url("/ok?token=x")).status, 200);
  }
  ASSERT_TRUE(log.flush(chr::steady_clock::now() + chr::seconds(10)));
  log.ensureOpen();  // already open: nothing happens
  auto lines = readLines(dir.path() / "data" / "audit.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], kRecordShape)) << lines[0];
  EXPECT_NE(lines[0].find(R"("path":"/ok",)"), std::string::npos) << lines[0];
  // Goes to the log without HTTP or the layer, and its fields are written as given. The timestamp
  // "t" would fail the check in record(), so the line is only searched for its path.
  log.logEntry({.timestamp = "t", .user = "u", .method = "GET", .path = "/direct", .duration = "0s"});
  ASSERT_TRUE(log.flush(chr::steady_clock::now() + chr::seconds(10)));
  lines = readLines(dir.path() / "data" / "audit.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("path":"/direct",)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace keldaro::middleware

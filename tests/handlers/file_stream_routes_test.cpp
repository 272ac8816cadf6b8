/*
 * Exercises the upload and download routes, which stream between an HTTP client and a real sshd.
 * Uploads go either as one finished form through upload(), or in steps through RawUpload, which
 * lets a test cut the body short, cancel, or break the host connection halfway. Results are
 * checked in the answer, in the transfer task and in the account's folder, where a failed upload
 * must leave an existing file untouched. Generated file content depends only on the byte offset,
 * so pieces can be sent and compared without keeping the whole file.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/http_date.h"
#include "server/server.h"
#include "support/account_files.h"
#include "support/http_client.h"
#include "support/process_counts.h"
#include "support/running_api.h"
#include "support/sshd.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer/registry.h"
#include "utils/unique_fd.h"

namespace keldaro::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
constexpr char kToken[] = "file-stream-token";
// In the body the delimiter is written with two more dashes in front; no part's content may
// contain a line break followed by that delimiter.
constexpr char kBoundary[] = "----keldaro-test-boundary";

// `n` bytes of a pattern no two nearby pieces share, so a dropped or repeated piece shows.
std::string patterned(size_t n, size_t from = 0) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Works from the absolute offset, so patterned(n, from) equals the same stretch of one long
    // pattern. sendFile and the checks of large files rely on this.
    size_t k = from + i;
    // The product runs through 256 values and k / 4096 shifts the run by one every 4 KiB: offset 0
    // gives 0, 1 gives 131, 256 gives 0 again and 4096 gives 1. The whole pattern repeats after
    // 256 * 4096 bytes, 1 MiB, so a loss of exactly that much shows only in the length.
    out[i] = static_cast<char>((k * 131 + k / 4096) & 0xff);
  }
  return out;
}

struct FormPart {
  std::string name;
  // Unset for a plain field. When set, the part gets a filename parameter and a content type.
  std::optional<std::string> fileName;
  std::string content;
};

// Writes a part's headers up to and including the blank line, so content can follow directly.
// Names go in unescaped, which lets the backslashes of a Windows path reach the server as they
// stand.
std::string partHead(const FormPart& p) {
  std::string head = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, p.name);
  if (p.fileName) head += fmt::format("; filename=\"{}\"", *p.fileName);
  head += "\r\n";
  if (p.fileName) head += "Content-Type: application/octet-stream\r\n";
  return head + "\r\n";
}

std::string formBody(const std::vector<FormPart>& parts) {
  std::string body;
  // The line break after the content belongs to the next delimiter, not to the content.
  for (const auto& p : parts) body += partHead(p) + p.content + "\r\n";
  return body + fmt::format("--{}--\r\n", kBoundary);
}

// A POST of the upload route written by hand on its own connection, for bodies sent in steps (or
// cut short) while the answer is read on a thread of its own: the server may answer and close
// before the body is through, and a reset must not swallow that answer.
class RawUpload {
 public:
  // contentLength is the size of the whole form, not of the file: callers add up head, file and
  // tail. Nothing but the request head is sent here, and if the connection fails no reader is
  // started, so tests check connected() first.
  RawUpload(uint16_t port, uint64_t contentLength) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected_) return;
    // Started before the first byte goes out, so an early answer is already being read while the
    // body is still on its way.
    reader_ = std::thread([this] { readAnswer(); });
    // "Connection: close" matters: readAnswer takes the server's close as the end of the answer
    // and would otherwise sit out its timeout.
    send(fmt::format("POST /api/v1/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                     "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                     kToken, kBoundary, contentLength));
  }
  ~RawUpload() {
    // Wakes a reader that is still blocked in poll or recv, so the join below returns at once. The
    // join itself is required, since destroying a joinable thread ends the program.
    if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }
  bool connected() const { return connected_; }
  // False once the server no longer takes bytes.
  bool send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; without it SIGPIPE would kill the test program.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // `n` patterned bytes from offset `from` of the file, in 256 KiB writes.
  bool sendFile(size_t from, size_t n) {
    constexpr size_t kPiece = 256 * 1024;
    // Generates each piece just before sending it, so the client never holds the whole file. For
    // 600 KiB the pieces are 256, 256 and 88 KiB.
    for (size_t done = 0; done < n; done += kPiece) {
      if (!send(patterned(std::min(kPiece, n - done), from + done))) return false;
    }
    return true;
  }
  // Closes only the sending side: the server sees the end of the body, while its answer can still
  // be received.
  void endBody() { ::shutdown(fd_.get(), SHUT_WR); }
  // The answer's status and JSON body, once the server has closed (at most `timeout` without a
  // byte): status 0 when nothing complete came.
  std::pair<int, json> answer() {
    // The join makes raw_ complete and readable without a lock. It also means answer() blocks
    // until the server closes or the reader gives up.
    if (reader_.joinable()) reader_.join();
    auto headEnd = raw_.find("\r\n\r\n");
    if (!raw_.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return {0, json()};
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    // Everything after the blank line is parsed as the body, so this works only for answers that
    // are not chunked.
    return {std::stoi(raw_.substr(9, 3)), json::parse(raw_.substr(headEnd + 4), nullptr, false)};
  }

 private:
  void readAnswer() {
    char buf[4096];
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 60 seconds apply to each wait for more bytes, not to the whole answer. On a timeout, a
      // close or a reset the loop ends and raw_ keeps what had arrived.
      if (::poll(&p, 1, 60000) <= 0) return;
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      raw_.append(buf, static_cast<size_t>(n));
    }
  }

  utils::UniqueFd fd_{::socket(AF_INET, SOCK_STREAM, 0)};
  bool connected_ = false;
  std::string raw_;  // written by reader_ only, read after it is joined
  std::thread reader_;
};

// The whole server on a free port with a real sshd beside it and one session open on it.
class FileStreamRoutes : public ::testing::Test, protected test::AccountFiles {
 protected:
  void SetUp() override {
    // sshd comes first because both the account folder and the sessions depend on it. A failed
    // assertion here makes the test framework skip the test body.
    sshd_ = test::SshServer::start();
    ASSERT_TRUE(sshd_);
    use(sshd_->homeDir(), sshd_->user());
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->auth.apiToken = kToken;
    cfg->ssh.keepAlive = false;
    api_ = std::make_unique<test::RunningApi>(cfg);
  }
  // A session straight to sshd, or through `relay` when given.
  void connect(test::TcpRelay* relay = nullptr) {
    // With a relay, the server's SSH traffic passes through it and a test can cut that connection,
    // while the HTTP connection to the server stays up.
    auto client = api_->server().sshManager()->Connect(relay ? relay->host() : sshd_->host(),
                                                       relay ? relay->port() : sshd_->port(), sshd_->user(),
                                                       sshd_->password(), "", "", "", "");
    ASSERT_TRUE(client) << client.error().message();
    session_ = (*client)->ID;
  }
  test::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    return test::fetch({.method = method, .url = api_->url(path), .headers = std::move(headers), .body = body});
  }
  test::HttpResponse upload(const std::vector<FormPart>& parts) {
    return call("POST", "/api/v1/files/upload", formBody(parts),
                {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }
  test::HttpResponse download(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call("GET", "/api/v1/files/download?sessionId=" + session_ + "&path=" + test::percentEncoded(path), "",
                std::move(headers));
  }
  json task(const std::string& id) {
    // Asks the public status route, so the tests see a task as a client would; registry() looks at
    // the same tasks from inside the process.
    auto r = call("GET", "/api/v1/files/transfer/status?id=" + id);
    return json::parse(r.body, nullptr, false)["data"];
  }
  transfer::TransferRegistry& registry() { return api_->server().transfers(); }

  static std::string contentOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted for comparison. Hidden names are
    // included, so a leftover temporary file shows up too.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The head of a form whose file part `fileName` starts right after it, in `dir`.
  std::string headOfUpload(const std::string& dir, const std::string& fileName, int64_t fileSize,
                           const std::string& uploadId) {
    // The fields come before the file part because the route needs them by the time the file
    // starts; a session sent after it is refused. The result ends with the blank line of the file
    // part, so the next byte sent is the first byte of the file.
    std::string head;
    for (const auto& p : std::vector<FormPart>{{"sessionId", {}, session_},
                                               {"path", {}, dir},
                                               {"fileSize", {}, std::to_string(fileSize)},
                                               {"uploadId", {}, uploadId}}) {
      head += partHead(p) + p.content + "\r\n";
    }
    return head + partHead({"file", fileName, ""});
  }
  // Begins with the line break that ends the file content. The declared length of a stepwise
  // upload is therefore head + file + this.
  static std::string tailOfUpload() { return fmt::format("\r\n--{}--\r\n", kBoundary); }
  // Sends the file from `offset` in 1 MiB steps until the task shows progress (reports come only
  // while the writer moves), at most `limit` bytes in all; true iff it showed.
  bool feedUntilProgress(RawUpload& raw, const std::string& id, size_t& offset, size_t limit) {
    // offset is updated in place, so the caller can continue from there. With a limit of 32 MiB
    // there are at most 32 steps, each waiting up to 150 ms for the task to show transferred
    // bytes. A missing task counts as no progress yet.
    while (offset < limit) {
      if (!raw.sendFile(offset, 1 << 20)) return false;
      offset += 1 << 20;
      if (test::waitUntil([&] {
            auto t = registry().get(id);
            return t && t->transferred > 0;
          }, 150ms)) {
        return true;
      }
    }
    return false;
  }

  // Order matters here: chdir_ needs dir_ to exist, and api_, declared after sshd_, is destroyed
  // before it, so the server goes down while its host is still there.
  test::TempDir dir_;
  test::ScopedChdir chdir_{dir_.path()};
  std::unique_ptr<test::SshServer> sshd_;
  std::unique_ptr<test::RunningApi> api_;
  std::string session_;
};

// Each waits on a client and a host for the whole transfer: an I/O thread must never run them.
TEST_F(FileStreamRoutes, TheStreamingRoutesRunOnWorkers) {
  EXPECT_FALSE(api_->server().engine().isQuick("POST", "/api/v1/files/upload"));
  EXPECT_FALSE(api_->server().engine().isQuick("GET", "/api/v1/files/download"));
}

TEST_F(FileStreamRoutes, UploadsLandAndEndTheirTaskCompleted) {
  connect();
  makeDir("in");
  plant("in/old.txt", "the old content");
  struct Case {
    const char* name;
    std::string fileName;
    std::optional<std::string> fileSize;
    std::string uploadId;
    std::string content;
    const char* landsAt;
    int64_t totalSize;
  };
  // The extra 17 bytes make the size odd, so the last piece is a short one whatever even buffer
  // size is used.
  const std::string big = patterned(3 * 1024 * 1024 + 17);
  // The name is cut to its last element at both kinds of slash, so "../../etc/y.txt" still lands
  // in the chosen folder. A size that is missing, empty or not wholly a number counts as unknown:
  // "12abc" gives 0, not 12.
  const Case cases[] = {
      {"declared size, own id", "a.bin", std::to_string(big.size()), "mine-1", big, "in/a.bin",
       static_cast<int64_t>(big.size())},
      {"windows path keeps its last element", "C:\\Users\\me\\报告.txt", "5", "", "hello", "in/报告.txt", 5},
      {"no size: total and transferred 0", "n.txt", std::nullopt, "", "abc", "in/n.txt", 0},
      {"a size that is no number is ignored", "x.txt", "12abc", "", "xyz", "in/x.txt", 0},
      {"replaces an existing file", "old.txt", "3", "", "new", "in/old.txt", 3},
      {"unix path in the name", "../../etc/y.txt", "", "", "y", "in/y.txt", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubled slash and the "." must be cleaned away when the target path is built.
    std::vector<FormPart> parts{{"sessionId", {}, session_}, {"path", {}, at("in").string() + "//./"}};
    if (c.fileSize) parts.push_back({"fileSize", {}, *c.fileSize});
    // The space and the tab around the id must be trimmed, since the answer is compared with the
    // bare id.
    if (!c.uploadId.empty()) parts.push_back({"uploadId", {}, " " + c.uploadId + "\t"});
    parts.push_back({"file", c.fileName, c.content});
    auto r = upload(parts);
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer["success"], true) << r.body;
    EXPECT_EQ(answer["message"], "上传成功");
    std::string id = answer["data"]["taskId"];
    if (c.uploadId.empty()) {
      // Without an id from the client the server makes one: "up-" followed by at least ten more
      // characters.
      EXPECT_TRUE(id.starts_with("up-") && id.size() > 12) << id;
    } else {
      EXPECT_EQ(id, c.uploadId);
    }
    EXPECT_EQ(contentOf(at(c.landsAt)), c.content);
    auto t = task(id);
    EXPECT_EQ(t["status"], "completed") << t.dump();
    EXPECT_EQ(t["direction"], "upload");
    EXPECT_EQ(t["totalSize"], c.totalSize);
    // Without a usable size, transferred stays 0 although bytes were written, and progress is
    // still 100 once the task has completed.
    EXPECT_EQ(t["transferred"], c.totalSize);
    EXPECT_EQ(t["progress"], 100);
  }
  // Six uploads, six names: nothing was written under a raw client name, and no temporary file is
  // left.
  EXPECT_EQ(namesIn(at("in")), (std::vector<std::string>{"a.bin", "n.txt", "old.txt", "x.txt", "y.txt", "报告.txt"}));
}

TEST_F(FileStreamRoutes, FieldValuesAreCutAtOneMebibyteAndTheRestSkipped) {
  connect();
  makeDir("in");
  // The id is six bytes over the limit, so "beyond" must be dropped and exactly 1 MiB kept.
  const std::string longId = std::string(1 << 20, 'i') + "beyond";
  // The 3 MiB "note" is a field the route does not use and comes first, so its excess must be
  // skipped without losing the start of the next part.
  auto r = upload({{"note", {}, std::string(3 << 20, 'n')},
                   {"sessionId", {}, session_},
                   {"path", {}, at("in").string()},
                   {"uploadId", {}, longId},
                   {"file", "a.txt", "abc"}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  // Cut, not refused: the upload succeeds and the task runs under the shortened id.
  EXPECT_EQ(json::parse(r.body, nullptr, false)["data"]["taskId"], longId.substr(0, 1 << 20));
  EXPECT_EQ(contentOf(at("in/a.txt")), "abc");
}

TEST_F(FileStreamRoutes, UnusableFormsAreRefusedBeforeAnyTask) {
  connect();
  makeDir("in");
  const std::string dir = at("in").string();
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string message;  // a prefix when it ends in ": "
  };
  const std::string multipart = std::string("multipart/form-data; boundary=") + kBoundary;
  // A part counts as the file if it has a filename, whatever its name ("f"), or if it is called
  // "file" even without one. Names that come down to "." or ".." are refused. The last two rows
  // break the form itself: one holds no delimiter at all, the other ends inside a field.
  const Case cases[] = {
      {"not a form", "application/json", "{}", "解析上传请求失败: request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "", "解析上传请求失败: no multipart boundary param in Content-Type"},
      {"no file part", multipart, formBody({{"sessionId", {}, session_}, {"path", {}, dir}}), "未找到上传文件"},
      {"session after the file part", multipart,
       formBody({{"path", {}, dir}, {"file", "a.txt", "data"}, {"sessionId", {}, session_}}), "缺少必要参数"},
      {"no path", multipart, formBody({{"sessionId", {}, session_}, {"file", "a.txt", "data"}}), "缺少必要参数"},
      {"blank path", multipart, formBody({{"sessionId", {}, session_}, {"path", {}, " \t "}, {"file", "a.txt", "x"}}),
       "缺少必要参数"},
      {"file part without a name", multipart,
       formBody({{"sessionId", {}, session_}, {"path", {}, dir}, {"file", {}, "data"}}), "无效的文件名"},
      {"name of dots", multipart,
       formBody({{"sessionId", {}, session_}, {"path", {}, dir}, {"f", "..", "data"}}), "无效的文件名"},
      {"name of backslashes", multipart,
       formBody({{"sessionId", {}, session_}, {"path", {}, dir}, {"f", "C:\\dir\\.", "data"}}), "无效的文件名"},
      {"garbage", multipart, "this is no form at all", "读取上传数据失败: "},
      {"field cut short", multipart,
       fmt::format("--{}\r\nContent-Disposition: form-data; name=\"sessionId\"\r\n\r\nssh_", kBoundary),
       "读取上传数据失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "/api/v1/files/upload", c.body, {{"Content-Type", c.contentType}});
    EXPECT_EQ(r.status, 400) << r.body;
    auto answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer["success"], false) << r.body;
    std::string message = answer.value("message", "");
    // For a prefix the message must also be longer than the prefix, so the cause may not be
    // missing.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // Sending the file part is not enough to create a task: the refusals came first, so neither a
  // task nor a file exists.
  EXPECT_TRUE(registry().list().empty());
  EXPECT_TRUE(namesIn(at("in")).empty());
}

TEST_F(FileStreamRoutes, StreamFailuresEndTheTaskFailedAndLeaveNoPartialFile) {
  connect();
  makeDir("in");
  plant("in/keep.txt", "the original");
  struct Case {
    const char* name;
    std::string session;
    std::string fileName;
    std::string fileSize;
    std::string message;  // prefix
  };
  // The content sent is always the 10 bytes "ten bytes!", so a declared 999 is too many and a
  // declared 2 too few. An empty session means the open one. The unknown session still gets a
  // task, which then fails.
  const Case cases[] = {
      {"declared size larger", "", "new.txt", "999", "上传失败: 传输不完整"},
      {"declared size smaller onto an existing file", "", "keep.txt", "2", "上传失败: 传输不完整"},
      {"no such session", "ssh_404", "new.txt", "", "上传失败: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test chooses the id itself, so it can look the task up without relying on the failed
    // answer to name it.
    const std::string id = fmt::format("fail-{}", ++n);
    auto r = upload({{"sessionId", {}, c.session.empty() ? session_ : c.session},
                     {"path", {}, at("in").string()},
                     {"fileSize", {}, c.fileSize},
                     {"uploadId", {}, id},
                     {"file", c.fileName, "ten bytes!"}});
    EXPECT_EQ(r.status, 500) << r.body;
    auto answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer["success"], false);
    EXPECT_TRUE(answer.value("message", "").starts_with(c.message)) << r.body;
    auto t = task(id);
    EXPECT_EQ(t["status"], "failed") << t.dump();
    EXPECT_FALSE(t.value("error", "").empty());
  }
  // Neither new.txt nor a temporary file remains, and keep.txt has its old content: the target is
  // not replaced before the transfer has proved complete.
  EXPECT_EQ(namesIn(at("in")), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(contentOf(at("in/keep.txt")), "the original");
}

TEST_F(FileStreamRoutes, ABodyCutShortFailsTheTaskAndKeepsTheOriginal) {
  connect();
  makeDir("in");
  plant("in/keep.bin", "the original");
  // Runs once for a new name and once for an existing one, as a partial file and a damaged
  // original are different failures.
  for (const std::string name : {"new.bin", "keep.bin"}) {
    SCOPED_TRACE(name);
    const size_t size = 8 << 20;
    const std::string id = "cut-" + name;
    std::string head = headOfUpload(at("in").string(), name, size, id);
    // Declares the full 8 MiB although only 3 MiB follow, so the server knows the body is
    // incomplete when the sending side closes.
    RawUpload raw(api_->port(), head.size() + size + tailOfUpload().size());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(head));
    ASSERT_TRUE(raw.sendFile(0, 3 << 20));
    raw.endBody();
    auto [status, answer] = raw.answer();
    EXPECT_EQ(status, 500) << answer.dump();
    EXPECT_TRUE(answer.value("message", "").starts_with("上传失败: ")) << answer.dump();
    EXPECT_EQ(task(id)["status"], "failed");
  }
  EXPECT_EQ(namesIn(at("in")), std::vector<std::string>{"keep.bin"});
  EXPECT_EQ(contentOf(at("in/keep.bin")), "the original");
}

TEST_F(FileStreamRoutes, AnUploadIdStillProcessingIsRefusedAndTheFirstGoesOn) {
  connect();
  makeDir("in");
  const size_t size = 4 << 20;
  std::string head = headOfUpload(at("in").string(), "first.bin", size, "busy");
  RawUpload first(api_->port(), head.size() + size + tailOfUpload().size());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(first.send(head));
  ASSERT_TRUE(first.sendFile(0, 1 << 20));
  // The second upload may start only once the first is registered; before that, "busy" would still
  // be free and the second could take it.
  ASSERT_TRUE(test::waitUntil([&] { return registry().get("busy").has_value(); }));

  auto r = upload({{"sessionId", {}, session_}, {"path", {}, at("in").string()}, {"uploadId", {}, "busy"},
                   {"file", "second.bin", "second"}});
  // 409 sets the clash apart from a malformed form (400) and from a failed transfer (500).
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body, nullptr, false),
            (json{{"success", false}, {"message", "上传任务仍在进行中: busy"}}));

  // Continues at offset 1 MiB with the remaining 3 MiB, so the finished file must equal one
  // unbroken pattern.
  ASSERT_TRUE(first.sendFile(1 << 20, size - (1 << 20)));
  ASSERT_TRUE(first.send(tailOfUpload()));
  auto [status, answer] = first.answer();
  EXPECT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(task("busy")["status"], "completed");
  EXPECT_EQ(contentOf(at("in/first.bin")), patterned(size));
  // The refused upload left nothing behind, not even an empty second.bin.
  EXPECT_EQ(namesIn(at("in")), std::vector<std::string>{"first.bin"});
}

TEST_F(FileStreamRoutes, ACancelMidUploadAnswersCancelledAndRemovesThePartialFile) {
  connect();
  makeDir("in");
  plant("in/keep.bin", "the original");
  for (const std::string name : {"new.bin", "keep.bin"}) {
    SCOPED_TRACE(name);
    // Big enough that the upload is still under way when the cancel arrives: feedUntilProgress
    // stops at half, so at least 32 MiB have not been sent.
    const size_t size = 64 << 20;
    const std::string id = "cancel-" + name;
    std::string head = headOfUpload(at("in").string(), name, size, id);
    RawUpload raw(api_->port(), head.size() + size + tailOfUpload().size());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(head));
    // Progress shows the writer has started on the host.
    size_t sent = 0;
    ASSERT_TRUE(feedUntilProgress(raw, id, sent, size / 2));
    auto cancelled = call("POST", "/api/v1/files/transfer/cancel", json{{"taskId", id}}.dump());
    EXPECT_EQ(cancelled.status, 200) << cancelled.body;
    // The client goes on sending, as a browser would, until the answer stops it.
    raw.sendFile(sent, size - sent);
    auto [status, answer] = raw.answer();
    // A cancel the user asked for is no error: the status is 200, with success false and cancelled
    // true to tell it from a completed upload.
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer, (json{{"success", false}, {"cancelled", true}, {"message", "上传已取消"}}));
    EXPECT_EQ(task(id)["status"], "cancelled");
  }
  EXPECT_EQ(namesIn(at("in")), std::vector<std::string>{"keep.bin"});
  EXPECT_EQ(contentOf(at("in/keep.bin")), "the original");
}

TEST_F(FileStreamRoutes, TheHostConnectionSeveredMidUploadEndsItFailed) {
  auto relay = test::TcpRelay::start(sshd_->host(), sshd_->port());
  ASSERT_TRUE(relay);
  // The session must be opened through the relay; on a direct one severAll would cut nothing.
  connect(relay.get());
  makeDir("in");
  plant("in/keep.bin", "the original");
  const size_t size = 64 << 20;
  std::string head = headOfUpload(at("in").string(), "keep.bin", size, "severed");
  RawUpload raw(api_->port(), head.size() + size + tailOfUpload().size());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send(head));
  size_t sent = 0;
  ASSERT_TRUE(feedUntilProgress(raw, "severed", sent, size / 2));
  relay->severAll();
  const auto start = std::chrono::steady_clock::now();
  // The results of both sends are ignored, because the server may answer and close before the body
  // is through.
  raw.sendFile(sent, size - sent);
  raw.send(tailOfUpload());
  auto [status, answer] = raw.answer();
  // Shorter than the reader's own 60 second wait, so a server that merely hangs on the dead
  // connection fails this check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(status, 500) << answer.dump();
  EXPECT_TRUE(answer.value("message", "").starts_with("上传失败: ")) << answer.dump();
  EXPECT_EQ(task("severed")["status"], "failed");
  // Only the original's content is checked; the folder's listing is not, so the test makes no
  // promise about a partial file after a severed connection.
  EXPECT_EQ(contentOf(at("in/keep.bin")), "the original");
}

TEST_F(FileStreamRoutes, ALargeUploadIsNeverHeldWholeInMemory) {
  connect();
  makeDir("in");
  const size_t size = 256 << 20;
  std::string head = headOfUpload(at("in").string(), "large.bin", size, "large");
  // Warm the paths first, so the figure below is growth due to the size alone.
  ASSERT_EQ(upload({{"sessionId", {}, session_}, {"path", {}, at("in").string()}, {"file", "warm.bin", patterned(4 << 20)}})
                .status,
            200);
  auto before = test::readResident();
  ASSERT_TRUE(before) << before.error().message();
  // Brings the recorded peak back down, so that earlier peaks, the warm-up's included, do not
  // count as growth.
  ASSERT_TRUE(test::resetHighWater());
  {
    RawUpload raw(api_->port(), head.size() + size + tailOfUpload().size());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(head));
    // Client and server share this process, so it matters that sendFile makes its data in pieces
    // of 256 KiB.
    ASSERT_TRUE(raw.sendFile(0, size));
    ASSERT_TRUE(raw.send(tailOfUpload()));
    auto [status, answer] = raw.answer();
    ASSERT_EQ(status, 200) << answer.dump();
  }
  auto after = test::readResident();
  ASSERT_TRUE(after);
  // Compares the new peak with the resident size before the upload, in KiB turned into MiB.
  // Holding the file whole would add about 256, well over the bound of 64.
  const long growthMib = (after->hwmKib - before->rssKib) / 1024;
  EXPECT_LT(growthMib, 64) << "peak resident set grew by " << growthMib << " MiB for a 256 MiB upload";
  // The size is checked separately because the pattern repeats every 1 MiB: a missing MiB would
  // not show in the samples below.
  ASSERT_EQ(fs::file_size(at("in/large.bin")), size);
  std::ifstream in(at("in/large.bin"), std::ios::binary);
  std::string piece(1 << 20, '\0');
  // Three samples of 1 MiB: the start, an unaligned place past the middle, and the end. This
  // avoids loading the whole file.
  for (size_t offset : {size_t{0}, size / 2 + 12345, size - (1 << 20)}) {
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    EXPECT_EQ(piece, patterned(piece.size(), offset)) << offset;
  }
}

TEST_F(FileStreamRoutes, DownloadsServeRangesAndConditionalRequests) {
  connect();
  const std::string content = patterned(300 * 1024 + 7);
  plant("data.bin", content);
  const auto full = download(at("data.bin").string());
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.body, content);
  EXPECT_EQ(full.headers.get("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(full.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(full.headers.get("Content-Disposition"), "attachment; filename=data.bin; filename*=UTF-8''data.bin");
  const std::string modified(full.headers.get("Last-Modified"));
  struct stat st {};
  ASSERT_EQ(::stat(at("data.bin").c_str(), &st), 0);
  // Both sides are in whole seconds, which is all an HTTP date can hold.
  EXPECT_EQ(modified, http::httpDate(std::chrono::system_clock::from_time_t(st.st_mtime)));
  const std::string earlier = http::httpDate(std::chrono::system_clock::now() - std::chrono::hours(24 * 400));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string body;  // "" when not compared
    std::string contentRange;
  };
  const Case cases[] = {
      {"first hundred bytes", {{"Range", "bytes=0-99"}}, 206, content.substr(0, 100),
       fmt::format("bytes 0-99/{}", content.size())},
      {"the tail after a seek", {{"Range", "bytes=-10"}}, 206, content.substr(content.size() - 10),
       fmt::format("bytes {}-{}/{}", content.size() - 10, content.size() - 1, content.size())},
      {"past the end", {{"Range", "bytes=999999999-"}}, 416, "", fmt::format("bytes */{}", content.size())},
      {"not modified since", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since long ago", {{"If-Modified-Since", earlier}}, 200, content, ""},
      {"changed since the client's copy", {{"If-Unmodified-Since", earlier}}, 412, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = download(at("data.bin").string(), c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_TRUE(r.body == c.body) << r.body.size();
    }
    // Rows without a range expect "", so a Content-Range on a 200, 304 or 412 answer fails too.
    EXPECT_EQ(r.headers.get("Content-Range"), c.contentRange);
  }

  auto several = download(at("data.bin").string(), {{"Range", "bytes=0-9,200000-200009"}});
  EXPECT_EQ(several.status, 206);
  EXPECT_TRUE(several.headers.get("Content-Type").starts_with("multipart/byteranges; boundary="));
  for (auto [from, to] : {std::pair<size_t, size_t>{0, 9}, {200000, 200009}}) {
    EXPECT_NE(several.body.find(fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, to, content.size())),
              std::string::npos) << from;
    // The server picks the boundary, so each part is found by what surrounds it: the blank line
    // after its headers, its 10 bytes, then the line break and dashes of the next delimiter.
    EXPECT_NE(several.body.find("\r\n\r\n" + content.substr(from, to - from + 1) + "\r\n--"), std::string::npos) << from;
  }
}

// The sniff reads the start first, and the body starts over from byte 0 after it.
TEST_F(FileStreamRoutes, AFileWithoutExtensionIsSniffedAndServedWhole) {
  connect();
  // The file has no extension, so only these first 12 characters can identify it as HTML; the rest
  // is binary.
  const std::string content = "<html><body>" + patterned(200 * 1024);
  plant("page", content);
  auto r = download(at("page").string());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(r.body == content) << r.body.size();
  // A range must count from the start of the file, not from where the sniff stopped: 100-5099 is
  // inclusive, so 5000 bytes.
  auto ranged = download(at("page").string(), {{"Range", "bytes=100-5099"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_TRUE(ranged.body == content.substr(100, 5000)) << ranged.body.size();
}

TEST_F(FileStreamRoutes, DownloadNamesSurviveInContentDisposition) {
  connect();
  struct Case {
    const char* name;
    std::string file;
    std::string disposition;
  };
  // The plain filename keeps its characters, except that CR and LF each become "_". The filename*
  // form carries the exact name percent-encoded, line breaks included.
  const Case cases[] = {
      {"chinese", "报告 2026.txt", "attachment; filename=报告 2026.txt; filename*=UTF-8''%E6%8A%A5%E5%91%8A%202026.txt"},
      {"line breaks", "a\r\nSet-Cookie: x=1.txt",
       "attachment; filename=a__Set-Cookie: x=1.txt; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1.txt"},
      {"quotes and semicolons", "a\";b.txt", "attachment; filename=a\";b.txt; filename*=UTF-8''a%22%3Bb.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.file, "x");
    auto r = download("~/" + c.file);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("Content-Disposition"), c.disposition);
    // A raw line break in the file name would have ended the header and turned the rest of the
    // name into a header of its own.
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
    EXPECT_EQ(r.body, "x");
  }
}

TEST_F(FileStreamRoutes, DownloadFailuresAnswerBeforeAnyBody) {
  connect();
  makeDir("folder");
  struct Case {
    const char* name;
    std::string query;
    long status;
    std::string message;  // a prefix when it ends in ": "
  };
  // Missing parameters are 400; whatever goes wrong when opening is 500 with one shared prefix,
  // whether the file is missing, is a folder, or the session is unknown.
  const Case cases[] = {
      {"no session", "path=/etc/hostname", 400, "缺少必要参数"},
      {"no path", "sessionId=" + session_, 400, "缺少必要参数"},
      {"missing file", "sessionId=" + session_ + "&path=" + test::percentEncoded(at("nothing").string()), 500, "打开文件失败: "},
      {"a folder", "sessionId=" + session_ + "&path=" + test::percentEncoded(at("folder").string()), 500, "打开文件失败: "},
      {"unknown session", "sessionId=ssh_404&path=/etc/hostname", 500, "打开文件失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The query is written out here because download() always sends both parameters.
    auto r = call("GET", "/api/v1/files/download?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer["success"], false) << r.body;
    std::string message = answer.value("message", "");
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    // With this header a browser would save the error text as a file, so it may be set only once
    // the file is open.
    EXPECT_FALSE(r.headers.has("Content-Disposition"));
  }
}

}  // namespace
}  // namespace keldaro::server

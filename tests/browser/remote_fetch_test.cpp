#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "browser/decode.h"
#include "browser/fetch.h"
#include "support/connected_manager.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::browser {
namespace {

// The target site. It listens on the loopback address of the second host's network namespace,
// so only a curl that runs on that host can reach it.
constexpr const char* kSite = R"py(
import http.server, sys

class Site(http.server.BaseHTTPRequestHandler):
    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if body is not None:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        p = self.path
        if p == "/page":
            self.reply(200, "<html><head><meta charset=gbk><title> 你好 </title></head><body>中文</body></html>".encode("gbk"),
                       [("Content-Type", "text/html")])
        elif p == "/r1":
            self.reply(301, b"moved", [("Location", "/r2"), ("X-Step", "r1")])
        elif p == "/r2":
            self.reply(302, b"found", [("Location", "http://127.0.0.1:%d/final" % self.server.server_port), ("X-Step", "r2")])
        elif p == "/final":
            self.reply(200, b"final", [("X-Step", "final"), ("Set-Cookie", "seen=yes; Path=/")])
        elif p == "/cookie":
            self.reply(200, ("cookie=" + self.headers.get("Cookie", "")).encode())
        elif p == "/to-file":
            self.reply(302, b"", [("Location", "file:///etc/passwd")])
        elif p == "/big":
            # No length: only the cap in the command line stops it.
            self.send_response(200)
            self.end_headers()
            chunk = b"x" * 65536
            try:
                for _ in range(33 * 16 + 1):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self.reply(404, b"nothing here", [("Content-Type", "text/plain")])

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.reply(200, body, [("X-Method", self.command), ("X-Referer", self.headers.get("Referer", "")),
                               ("X-Accept", self.headers.get("Accept", ""))])

    do_PUT = do_POST

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Site)
print(server.server_address[1], flush=True)
server.serve_forever()
)py";

// A second host: sshd and the site in a network namespace of their own, and a session to that
// sshd dialled from inside it.
class RemoteFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    auto script = dir_.write("site.py", kSite);
    test::runInNamespace(ns_, [&] {
      env_ = test::ConnectedManager::start();
      site_ = std::make_unique<test::ChildProcess>(test::ChildProcess::Options{.argv = ns_.wrap({"python3", script.string()})});
    });
    ASSERT_TRUE(env_) << "sshd on the second host did not start";
    ASSERT_TRUE(site_ && site_->started()) << "the site did not start";
    ASSERT_TRUE(test::waitUntil([&] { return site_->out().find('\n') != std::string::npos; }, std::chrono::seconds(10)))
        << "the site printed no port: " << site_->err();
    port_ = std::stoi(site_->out());
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  Result<remoteResponse> fetch(FetchRequest request) {
    if (request.sessionId.empty()) request.sessionId = env_->session();
    return doRemote(env_->manager(), request);
  }

  test::TempDir dir_;
  test::NetNamespace ns_;
  std::unique_ptr<test::ConnectedManager> env_;
  std::unique_ptr<test::ChildProcess> site_;
  int port_ = 0;
};

TEST_F(RemoteFetchTest, PageIsFetchedOnTheRemoteHostOnly) {
  // From the test's own namespace the address leads nowhere (or to someone else).
  test::ChildProcess local({.argv = {"curl", "-s", "--max-time", "3", url("/page")}});
  ASSERT_TRUE(local.wait(std::chrono::seconds(10)).has_value());
  EXPECT_EQ(local.out().find("<title>"), std::string::npos);

  auto page = fetch({.url = url("/page")});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->finalURL, url("/page"));
  std::string text = decodeToUTF8(page->body, firstValue(page->header, "Content-Type"));
  EXPECT_NE(text.find("<body>中文</body>"), std::string::npos) << text;
  EXPECT_EQ(extractTitle(text), "你好");
}

TEST_F(RemoteFetchTest, RedirectChainKeepsOnlyTheFinalHeadersAndCookiesPersist) {
  auto page = fetch({.url = url("/r1")});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "final");
  EXPECT_EQ(page->finalURL, url("/final"));
  EXPECT_EQ(page->header["X-Step"], std::vector<std::string>{"final"});

  auto cookie = fetch({.url = url("/cookie")});
  ASSERT_TRUE(cookie) << cookie.error().message();
  EXPECT_EQ(cookie->body, "cookie=seen=yes");
  // Another session has a jar of its own.
  std::shared_ptr<ssh::SSHClient> other;
  test::runInNamespace(ns_, [&] {
    auto client = env_->connectAnother();
    if (client) other = *client;
  });
  ASSERT_TRUE(other);
  auto fresh = doRemote(env_->manager(), {.sessionId = other->ID, .url = url("/cookie")});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->body, "cookie=");

  struct stat st {};
  auto jarDir = env_->server().homeDir() / ".keldaro_cookies";
  ASSERT_EQ(stat(jarDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST_F(RemoteFetchTest, BodyTravelsOnStandardInput) {
  std::string body(kMaxRequestBody, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  auto echo = fetch({.method = "post", .url = url("/echo"),
                     .headers = {{"Referer", "http://127.0.0.1/"}, {"Accept", "it's/*"}}, .body = body});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body.size(), body.size());
  EXPECT_TRUE(echo->body == body);
  EXPECT_EQ(echo->header["X-Method"], std::vector<std::string>{"POST"});
  EXPECT_EQ(echo->header["X-Referer"], std::vector<std::string>{"http://127.0.0.1/"});
  EXPECT_EQ(echo->header["X-Accept"], std::vector<std::string>{"it's/*"});
}

TEST_F(RemoteFetchTest, FailuresAreErrors) {
  struct Case {
    std::string name;
    FetchRequest request;
    std::string error;
  } cases[] = {
      {"unknown session", {.sessionId = "ssh_999", .url = url("/page")}, "远程主机执行失败: "},
      {"nothing listens", {.url = "http://127.0.0.1:1/"}, "目标站点无响应(超时, 或远程主机无法出网)"},
      {"redirect to a file", {.url = url("/to-file")}, "目标站点响应不完整(curl 退出码 1)"},
      {"body over the cap", {.url = url("/big")}, "目标站点响应过大(超过 32 MB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(c.request);
    ASSERT_FALSE(r) << r->body.substr(0, 200);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // An upstream 404 is an answer, not a failure. The brackets reach the site as they stand: with
  // URL globbing on, curl would fetch /nope1 and /nope2 and join the bodies.
  auto missing = fetch({.url = url("/nope[1-2]")});
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nothing here");
}

}  // namespace
}  // namespace keldaro::browser

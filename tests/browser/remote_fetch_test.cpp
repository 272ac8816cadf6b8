/*
 * Runs fetches through doRemote against a real sshd and a small web site that share one network
 * namespace, so success proves that the request was made on the far side of the session. The
 * fixture starts sshd first and the site second, then tests build addresses with url() and send
 * them through fetch(). The tests look at decoding, redirects, cookies per session, request bodies
 * and the wording of errors.
 */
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
#include "remote_site.h"

namespace keldaro::browser {
namespace {

// A second host: sshd and the site in a network namespace of their own, and a session to that
// sshd dialled from inside it.
class RemoteFetchTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body, so the tests use env_ and port_
  // unchecked.
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    test::runInNamespace(ns_, [&] { env_ = test::ConnectedManager::start(); });
    ASSERT_TRUE(env_) << "sshd on the second host did not start";
    port_ = test::startRemoteSite(ns_, dir_, site_);
    ASSERT_NE(port_, 0);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Takes the request by value to fill in the fixture's session when none is named; an explicit id
  // such as "ssh_999" passes through untouched.
  Result<remoteResponse> fetch(FetchRequest request) {
    if (request.sessionId.empty()) request.sessionId = env_->session();
    return doRemote(env_->manager(), request);
  }

  // Members are destroyed from the bottom up: the site process goes first, then the connection,
  // and only then the namespace and the directory with the script.
  test::TempDir dir_;
  test::NetNamespace ns_;
  std::unique_ptr<test::ConnectedManager> env_;
  std::unique_ptr<test::ChildProcess> site_;
  int port_ = 0;
};

TEST_F(RemoteFetchTest, PageIsFetchedOnTheRemoteHostOnly) {
  // From the test's own namespace the address leads nowhere (or to someone else).
  test::ChildProcess local({.argv = {"curl", "-s", "--max-time", "3", url("/page")}});
  // Ten seconds outlast curl's own limit of three, so the wait ends with curl's exit and not by
  // timing out.
  ASSERT_TRUE(local.wait(std::chrono::seconds(10)).has_value());
  EXPECT_EQ(local.out().find("<title>"), std::string::npos);

  auto page = fetch({.url = url("/page")});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->finalURL, url("/page"));
  // The site sends GBK bytes and names no charset in Content-Type, so the decoder has to find it
  // in the page's meta tag.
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
  // All three hops send X-Step (r1, r2, final), so a single value shows that the headers of
  // earlier hops were dropped.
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
  // The i / 251 term shifts the pattern as it goes: byte 0 is 0 but byte 256 is 1, so a lost or
  // swapped block shows up.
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
    // Cuts the body to 200 characters, as an unexpected success on /big would print megabytes.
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

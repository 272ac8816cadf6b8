/*
 * Checks the transfer status and cancel handlers on a registry filled by hand, with no file being
 * copied. The fixture registers one running and one completed task and serves the two handlers
 * from a small test router, so the tests can compare whole response bodies with the records kT1
 * and kT2. The last test runs the full server instead, to cover the real paths and the token.
 */
#include "handlers/transfer.h"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/running_api.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace keldaro::handlers {
namespace {

class TransferRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // t1 stays in "processing"; its callback counts how often a cancel reaches the job.
    ASSERT_TRUE(registry_.registerTask({.id = "t1", .name = "a.bin", .direction = "upload", .totalSize = 2048,
                                        .cancel = [this] { ++cancelRuns_; }}));
    ASSERT_TRUE(registry_.registerTask({.id = "t2", .name = "b.log", .direction = "download"}));
    // t2 was registered without a size, so kT2 shows totalSize 0 beside 4096 transferred and
    // progress 100.
    ASSERT_TRUE(registry_.completeUploadTask("t2", 4096));
  }
  test::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return test::fetch({.method = method, .url = server_.url(path), .body = body});
  }

  // Declared before server_, and so destroyed after it: the handlers use the registry through this
  // fixture for as long as the server runs.
  transfer::TransferRegistry registry_;
  std::atomic<int> cancelRuns_ = 0;
  test::TestServer server_{[this](http::Router& r) {
    r.get("/status", [this](http::Context& ctx) { GetTransferStatus(ctx, registry_); });
    r.post("/cancel", [this](http::Context& ctx) { CancelTransfer(ctx, registry_); });
  }};
};

constexpr char kT1[] =
    R"({"id":"t1","name":"a.bin","direction":"upload","totalSize":2048,"transferred":0,"progress":0,)"
    R"("speed":"0 B/s","status":"processing"})";
constexpr char kT2[] =
    R"({"id":"t2","name":"b.log","direction":"download","totalSize":0,"transferred":4096,"progress":100,)"
    R"("speed":"","status":"completed"})";

TEST_F(TransferRoutes, StatusAnswersOneTaskEveryTaskOrNotFound) {
  // id wins over taskId, an empty id counts as absent, and with neither the answer is an array of
  // the tasks, t1 before t2.
  struct Case {
    std::string path;
    int status;
    std::string answer;
  } const cases[] = {
      {"/status?id=t1", 200, std::string(R"({"success":true,"data":)") + kT1 + "}"},
      {"/status?taskId=t2", 200, std::string(R"({"success":true,"data":)") + kT2 + "}"},
      {"/status?id=&taskId=t1", 200, std::string(R"({"success":true,"data":)") + kT1 + "}"},
      {"/status?id=t2&taskId=t1", 200, std::string(R"({"success":true,"data":)") + kT2 + "}"},
      {"/status?id=nope", 404, R"({"success":false,"message":"任务不存在"})"},
      {"/status", 200, std::string(R"({"success":true,"data":[)") + kT1 + "," + kT2 + "]}"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.answer) << c.path;
  }
}

TEST_F(TransferRoutes, CancelAnswersAndChangesOnlyARunningTask) {
  const std::string ok = R"({"success":true,"message":"任务已取消"})";
  const std::string badRequest = R"({"success":false,"message":"参数错误"})";
  // The cases share one registry and run in order, so the second cancel of t1 meets a task that is
  // already cancelled.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } const cases[] = {
      {"", 400, badRequest},
      {"not json", 400, badRequest},
      {"{}", 400, badRequest},
      {R"({"taskId":""})", 400, badRequest},
      {R"({"taskId":7})", 400, badRequest},
      {R"({"taskId":"nope"})", 404, R"({"success":false,"message":"任务不存在"})"},
      {R"({"taskId":"t2"})", 200, ok},  // already completed: stays so
      {R"({"taskId":"t1"})", 200, ok},
      {R"({"taskId":"t1"})", 200, ok},  // a second cancel changes nothing
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/cancel", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Three requests were answered with success, yet the callback ran once: t2 has none, and the
  // second cancel of t1 must not call it again.
  EXPECT_EQ(cancelRuns_, 1);
  EXPECT_EQ(call("GET", "/status?id=t1").body,
            R"({"success":true,"data":{"id":"t1","name":"a.bin","direction":"upload","totalSize":2048,)"
            R"("transferred":0,"progress":0,"speed":"0 B/s","status":"cancelled","error":"用户取消"}})");
  EXPECT_EQ(call("GET", "/status?id=t2").body, std::string(R"({"success":true,"data":)") + kT2 + "}");
}

TEST(TransferRoutesServed, EmptyRegistryListsAnEmptyArrayBehindTheToken) {
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());  // the server keeps its files in the working folder
  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  cfg->auth.apiToken = "transfer-test-token";
  test::RunningApi api(cfg);
  auto r = api.call("GET", "/api/v1/files/transfer/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"data":[]})");
  // The 404 with the same message as in the fixture's test shows that the request got past the
  // token check to the cancel handler.
  auto cancel = api.call("POST", "/api/v1/files/transfer/cancel", R"({"taskId":"nope"})");
  EXPECT_EQ(cancel.status, 404);
  EXPECT_EQ(cancel.body, R"({"success":false,"message":"任务不存在"})");
  // Sent without the token, unlike api.call() above, so the same path must now answer 401.
  auto anonymous = test::fetch({.url = api.url("/api/v1/files/transfer/status")});
  EXPECT_EQ(anonymous.status, 401);
}

}  // namespace
}  // namespace keldaro::handlers

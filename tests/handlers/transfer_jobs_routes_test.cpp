/*
 * Exercises the routes that copy files between the server's machine and an SSH host, and between
 * two SSH sessions. The fixture opens both sessions directly on the server's SSH manager. Requests
 * that must be refused are checked as tables through expectRefusals(). For copies that run as
 * tasks, the tests take the task id from the answer, poll the status route in ended() until the
 * task has left "processing", and then compare the record and the copied files. The last test
 * closes the server during a download and looks at the task registry directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/server.h"
#include "support/account_files.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/running_api.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
constexpr char kToken[] = "transfer-jobs-token";

// One request that must be turned down. The body is raw text, so it can be broken JSON, and the
// name shows up in the failure trace.
struct Refusal {
  const char* name;
  std::string body;
  long status;
  std::string message;  // exact, or a prefix when it ends in ": "
};

// The whole server with two sessions on one sshd, so host-to-host copies have two ends.
class TransferJobRoutes : public ::testing::Test, protected test::AccountFiles {
 protected:
  void SetUp() override {
    sshd_ = test::SshServer::start();
    ASSERT_TRUE(sshd_);
    use(sshd_->homeDir(), sshd_->user());
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->auth.apiToken = kToken;
    cfg->ssh.keepAlive = false;
    api_ = std::make_unique<test::RunningApi>(cfg);
    // Both logins are the same user on the same sshd, so the two sessions have different ids but
    // one home folder; host-to-host tests therefore copy to a different file name.
    for (std::string* id : {&first_, &second_}) {
      auto client = api_->server().sshManager()->Connect(sshd_->host(), sshd_->port(), sshd_->user(),
                                                         sshd_->password(), "", "", "", "");
      ASSERT_TRUE(client) << client.error().message();
      *id = (*client)->ID;
    }
  }
  json post(const std::string& path, const std::string& body, long* status = nullptr) {
    auto r = api_->call("POST", path, body);
    if (status) *status = r.status;
    return json::parse(r.body, nullptr, false);
  }
  // The task's record once it left "processing".
  json ended(const std::string& id) {
    json task;
    // Each poll overwrites task, so on success it holds the record that ended the wait, and after
    // 20 seconds the last answer seen. An answer without data gives null, which the is_object()
    // check counts as not yet ended.
    bool done = test::waitUntil([&] {
      auto r = api_->call("GET", "/api/v1/files/transfer/status?id=" + id);
      task = json::parse(r.body, nullptr, false)["data"];
      return task.is_object() && task["status"] != "processing";
    }, 20s);
    EXPECT_TRUE(done) << id;
    return task;
  }
  std::string local(const std::string& name) const { return (dir_.path() / name).string(); }
  void expectRefusals(const std::string& path, const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      long status = 0;
      json answer = post(path, c.body, &status);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(answer["success"], false);
      std::string message = answer.value("message", "");
      // A message whose tail varies is listed by its fixed part, ending in ": ", and what follows
      // is left open: "参数错误: " accepts whatever text comes behind it, "bad request" just itself.
      if (c.message.ends_with(": ")) {
        EXPECT_TRUE(message.starts_with(c.message)) << message;
      } else {
        EXPECT_EQ(message, c.message);
      }
    }
  }

  // Holds nothing of the server's own, so the closing test can demand that it is empty.
  test::TempDir dir_;  // the workstation's files
  // The server's data folder (its known_hosts among it) is the test's own, apart from dir_: tests
  // run at once, and a port one sshd used may come back with another's host key.
  test::TempDir work_;
  test::ScopedChdir chdir_{work_.path()};
  // api_ is declared after sshd_, so the server is destroyed before the sshd its sessions are
  // connected to.
  std::unique_ptr<test::SshServer> sshd_;
  std::unique_ptr<test::RunningApi> api_;
  std::string first_, second_;
};

TEST_F(TransferJobRoutes, TransferLocalRefusesWhatItCannotStart) {
  // A resume that is a string is refused even with a valid session, not read as true.
  expectRefusals("/api/v1/files/transfer-local",
                 {{"not_json", "[1,", 400, "参数错误"},
                  {"resume_not_a_boolean", R"({"sessionId":")" + first_ + R"(","resume":"yes"})", 400, "参数错误"},
                  {"unknown_session", R"({"sessionId":"nope","direction":"upload"})", 404, "会话不存在"}});
}

TEST_F(TransferJobRoutes, TransferLocalAnswersATaskThatEndsAsTheCopyDid) {
  plant("remote.txt", "over the wire");
  struct Case {
    const char* name;
    std::string direction;
    const char* status;
    const char* error;
  };
  // An unknown direction is still accepted with 200 here and shows up as a failed task;
  // /files/transfer below refuses it at once with the same text.
  const Case cases[] = {
      {"download", "download", "completed", ""},
      {"bad_direction", "sideways", "failed", "无效的传输方向"},
  };
  // Both cases name the same local file and the download goes first, so the read after the loop
  // also shows that the failed task left it alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long status = 0;
    json answer = post("/api/v1/files/transfer-local",
                       json{{"sessionId", first_}, {"direction", c.direction}, {"localPath", local("got.txt")},
                            {"remotePath", at("remote.txt").string()}}
                           .dump(),
                       &status);
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["success"], true);
    std::string id = answer["data"]["taskId"];
    EXPECT_FALSE(id.empty());
    json task = ended(id);
    EXPECT_EQ(task["status"], c.status);
    EXPECT_EQ(task.value("error", ""), c.error);
    EXPECT_EQ(task["direction"], c.direction);
    EXPECT_EQ(task["name"], "remote.txt");
  }
  EXPECT_EQ(test::readFile(local("got.txt")), "over the wire");
}

TEST_F(TransferJobRoutes, TransferRemoteRefusesBadRequests) {
  // No file named a or b is planted: these requests must fail before the paths matter.
  auto body = [](const std::string& src, const std::string& dst) {
    return json{{"srcSessionId", src}, {"srcPath", "a"}, {"dstSessionId", dst}, {"dstPath", "b"}}.dump();
  };
  expectRefusals("/api/v1/files/transfer-remote",
                 {{"not_json", "{", 400, "参数错误: "},
                  {"missing_path", R"({"srcSessionId":"a","dstSessionId":"b","srcPath":"x"})", 400,
                   "源/目标会话与路径均不能为空"},
                  {"same_session", body(first_, first_), 400, "源和目标不能是同一会话"},
                  {"unknown_source", body("nope", second_), 404, "源会话不存在"},
                  {"unknown_destination", body(first_, "nope"), 404, "目标会话不存在"}});
}

TEST_F(TransferJobRoutes, TransferRemoteCopiesInTheBackground) {
  plant("src.bin", std::string(700000, 'q'));
  json answer = post("/api/v1/files/transfer-remote", json{{"srcSessionId", first_},
                                                            {"srcPath", "~/src.bin"},
                                                            {"dstSessionId", second_},
                                                            {"dstPath", "~/dst.bin"}}
                                                           .dump());
  ASSERT_EQ(answer["success"], true) << answer.dump();
  std::string id = answer["data"]["taskId"];
  EXPECT_TRUE(id.starts_with("xfer-")) << id;
  json task = ended(id);
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["totalSize"], 700000);
  EXPECT_EQ(task["transferred"], 700000);
  EXPECT_EQ(task["direction"], "cross-server");
  // The `~` in both paths must have been resolved to the home folder for the copy to be found
  // here.
  EXPECT_EQ(test::readFile(at("dst.bin")), std::string(700000, 'q'));
}

TEST_F(TransferJobRoutes, TransferFileAnswersEveryForm) {
  plant("same.txt", "precious");
  std::ofstream(local("mine.txt")) << "keep me";
  // This route spells its keys sourceSessionId and destSessionId, where transfer-remote has
  // srcSessionId and dstSessionId.
  auto hostToHost = [&](const std::string& src, const std::string& dst) {
    return json{{"sourceSessionId", first_}, {"sourcePath", src}, {"destSessionId", second_}, {"destPath", dst}}.dump();
  };
  // same_file names one file in two ways, as ~/same.txt and by its full path, so the comparison
  // has to be made on resolved paths. A missing source is a 500, unlike the malformed requests,
  // which get 400.
  expectRefusals("/api/v1/files/transfer",
                 {{"not_json", "nope", 400, "bad request"},
                  {"no_direction", json{{"sessionId", first_}}.dump(), 400, "invalid params"},
                  {"bad_direction",
                   json{{"sessionId", first_}, {"direction", "sideways"}, {"localPath", local("mine.txt")},
                        {"remotePath", "~/same.txt"}}
                       .dump(),
                   400, "无效的传输方向"},
                  {"same_file", hostToHost("~/same.txt", at("same.txt").string()), 400,
                   "transfer failed: 源文件与目标文件相同: " + at("same.txt").string()},
                  {"missing_source", hostToHost("~/absent.txt", "~/x.txt"), 500, "transfer failed: "}});
  EXPECT_EQ(test::readFile(local("mine.txt")), "keep me");
  EXPECT_EQ(test::readFile(at("same.txt")), "precious");

  long status = 0;
  // A host-to-host copy is answered when it is done, with no task id, so the file can be read at
  // once.
  json copied = post("/api/v1/files/transfer", hostToHost("~/same.txt", "~/copy.txt"), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(copied, (json{{"success", true}, {"message", "transferred"}}));
  EXPECT_EQ(test::readFile(at("copy.txt")), "precious");

  // With sessionId and direction the same route starts a task instead. It fetches the copy made
  // above, whose 8 bytes are the count expected below.
  json started = post("/api/v1/files/transfer", json{{"sessionId", first_},
                                                     {"direction", "download"},
                                                     {"localPath", local("fetched.txt")},
                                                     {"remotePath", at("copy.txt").string()}}
                                                    .dump());
  ASSERT_EQ(started["success"], true) << started.dump();
  json task = ended(started["data"]["taskId"]);
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["progress"], 100);
  EXPECT_EQ(task["transferred"], 8);
  EXPECT_EQ(test::readFile(local("fetched.txt")), "precious");
}


TEST_F(TransferJobRoutes, ClosingTheServerCancelsRunningTransfers) {
  // 96 << 20 is 100663296 bytes, meant to keep the download running until Close() is called; a
  // download that had already finished would not end as Cancelled.
  plant("big.bin", std::string(96 << 20, 'z'));
  json answer = post("/api/v1/files/transfer-local", json{{"sessionId", first_},
                                                          {"direction", "download"},
                                                          {"localPath", local("big.bin")},
                                                          {"remotePath", at("big.bin").string()}}
                                                         .dump());
  ASSERT_EQ(answer["success"], true) << answer.dump();
  std::string id = answer["data"]["taskId"];
  // The workers must have ended by the time Close() returns, as their count is read right after
  // it.
  ASSERT_TRUE(api_->server().Close());
  EXPECT_EQ(api_->server().transferJobs().workerCount(), 0u);
  // With the server closed, the registry is asked directly instead of through the status route.
  auto task = api_->server().transfers().get(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, transfer::TransferState::Cancelled);
  EXPECT_EQ(test::namesIn(dir_.path()), std::set<std::string>{}) << "the download left a file behind";
}

}  // namespace
}  // namespace keldaro::server

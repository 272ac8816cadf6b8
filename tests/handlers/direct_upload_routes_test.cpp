/*
 * Sends pick and upload requests over HTTP to the two handlers and lets the uploads run through a
 * real sshd session. A pick turns local paths into ticket ids, an upload exchanges one id for a
 * background task, and the registry shows how that task ends. The fixture hands one registry and
 * one ticket store to the routes and to the upload owner, so a test can seed or read them without
 * a request. The last test uses the full server instead, to see both routes behind its token
 * check.
 */
#include "handlers/direct_upload.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/connected_manager.h"
#include "support/http_client.h"
#include "support/process_counts.h"
#include "support/running_api.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wait.h"
#include "utils/time_text.h"

namespace keldaro::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kExpired[] = R"({"success":false,"message":"源文件不存在或选择已过期，请重新选择文件"})";

// A picker that answers what the test set.
class ScriptedPicker final : public transfer::FilePicker {
 public:
  // Cancelled until a test sets it; an answer then stays for later picks until it is replaced.
  Result<std::vector<std::string>> answer = fail(transfer::errFilePickCancelled());
  Result<std::vector<std::string>> pickLocalFiles() override { return answer; }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The two routes over a real sshd session, with the tickets, registry and upload owner a server
// would hand them.
class DirectUploadRoutes : public ::testing::Test {
 protected:
  // The upload owner takes the manager, so the connection must exist first, and the assert returns
  // before a null env_ is used. The upload route evaluates *uploads_ at each request, so a test
  // may install a new owner while the server runs.
  void SetUp() override {
    env_ = test::ConnectedManager::start();
    ASSERT_TRUE(env_);
    uploads_ = std::make_unique<transfer::DirectUploads>(env_->manager(), registry_, tickets_);
    server_ = std::make_unique<test::TestServer>([this](http::Router& r) {
      r.post("/pick", [this](http::Context& ctx) { PickLocalFiles(ctx, picker_, tickets_); });
      r.post("/upload", [this](http::Context& ctx) {
        DirectUploadFile(ctx, {.manager = env_->manager(), .registry = registry_, .tickets = tickets_,
                               .uploads = *uploads_});
      });
    });
  }
  void TearDown() override {
    // Taken down in reverse: first no request can arrive any more, then the uploads go while their
    // SSH connection still exists. After a SetUp that stopped early, resetting null pointers does
    // nothing.
    server_.reset();
    uploads_.reset();
    env_.reset();
  }

  test::HttpResponse call(const std::string& path, const std::string& body = "") {
    return test::fetch({.method = "POST", .url = server_->url(path), .body = body});
  }
  // Picks `paths` through the route; their ticket ids.
  std::vector<std::string> pick(std::vector<std::string> paths) {
    picker_.answer = std::move(paths);
    auto r = call("/pick");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    auto answer = json::parse(r.body, nullptr, false);
    for (const auto& f : answer["data"]["files"]) ids.push_back(f["fileId"].get<std::string>());
    return ids;
  }
  test::HttpResponse upload(const std::string& fileId, const std::string& uploadId = "") {
    return call("/upload", json{{"sessionId", env_->session()}, {"path", home().string()}, {"fileId", fileId},
                                {"uploadId", uploadId}}.dump());
  }
  // A body that is not a JSON object gives an empty id. In an object, data must itself be an
  // object for value() to work, so the tests assert status 200 first.
  static std::string taskIdOf(const test::HttpResponse& r) {
    auto answer = json::parse(r.body, nullptr, false);
    return answer.is_object() ? answer["data"].value("taskId", "") : "";
  }
  // The task's status once it has ended, or "processing" when it does not end in time.
  std::string endOf(const std::string& taskId, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    (void)test::waitUntil(
        [&]() -> bool {
          // A task the registry does not know counts as not ended: the wait runs its full time and
          // the lookup after it gives "missing". The wait's own result can be dropped because that
          // lookup decides the answer.
          auto task = registry_.get(taskId);
          return task && task->status != transfer::TransferState::Processing;
        },
        within);
    auto task = registry_.get(taskId);
    return task ? std::string(transfer::stateText(task->status)) : "missing";
  }
  fs::path home() const { return env_->server().homeDir(); }

  test::TempDir local_;
  std::unique_ptr<test::ConnectedManager> env_;
  transfer::TransferRegistry registry_;
  transfer::DirectUploadTickets tickets_;
  ScriptedPicker picker_;
  std::unique_ptr<transfer::DirectUploads> uploads_;
  std::unique_ptr<test::TestServer> server_;
};

TEST_F(DirectUploadRoutes, APickedFileUploadsInTheBackgroundAndTheSuccessUsesUpItsTicket) {
  std::string content;
  // Appends 0,1,2,... until the text holds at least 3 * 1024 * 1024 + 17 = 3145745 bytes. The
  // running numbers make a lost or swapped block show up in the comparison.
  for (int i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i) content += std::to_string(i) + ",";
  const auto file = local_.write("data.bin", content);
  auto ids = pick({file.string()});
  ASSERT_EQ(ids.size(), 1u);

  // The ticket has to be found despite changed letter case and blanks around the id. toupper is
  // undefined for negative char values, hence the cast to unsigned char.
  std::string upper = ids[0];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = upload(" " + upper + " ");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string taskId = taskIdOf(r);
  EXPECT_TRUE(taskId.starts_with("up-")) << taskId;
  EXPECT_EQ(r.body, R"({"success":true,"message":"上传已开始","data":{"taskId":")" + taskId + R"("}})");

  ASSERT_EQ(endOf(taskId), "completed") << registry_.get(taskId)->error;
  EXPECT_EQ(registry_.get(taskId)->transferred, static_cast<int64_t>(content.size()));
  EXPECT_EQ(readFile(home() / "data.bin"), content);

  // The finished upload has spent the ticket, so even the id exactly as it was issued is now
  // answered as expired.
  auto again = upload(ids[0]);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, kExpired);
}

// From blank_session on, each case spoils one field and keeps the others usable, so the status and
// message show which check refused it. Afterwards there must be no task, and the real ticket must
// still load.
TEST_F(DirectUploadRoutes, RequestsThatCannotStartAnUploadAreAnsweredBeforeAnyWork) {
  const auto file = local_.write("a.txt", "a");
  auto ids = pick({file.string()});
  ASSERT_EQ(ids.size(), 1u);
  const std::string session = env_->session();
  auto body = [&](const std::string& sessionId, const std::string& path, const std::string& fileId) {
    return json{{"sessionId", sessionId}, {"path", path}, {"fileId", fileId}}.dump();
  };
  // In nul_in_path the explicit length 6 keeps the NUL and the x behind it; without it the string
  // would end at /tmp and the case would test nothing.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;
  } const cases[] = {
      {"not_json", "not json", 400, "请求参数错误"},
      {"wrong_type", R"({"sessionId":5})", 400, "请求参数错误"},
      {"nothing", "{}", 400, "缺少必要参数"},
      {"blank_session", body(" ", "/tmp", ids[0]), 400, "缺少必要参数"},
      {"nul_in_path", body(session, std::string("/tmp\0x", 6), ids[0]), 400, "无效的目标路径"},
      {"no_session", body("nope", "/tmp", ids[0]), 404, "会话不存在"},
      {"short_ticket", body(session, "/tmp", ids[0].substr(1)), 404, "源文件不存在或选择已过期，请重新选择文件"},
      {"unknown_ticket", body(session, "/tmp", std::string(32, 'a')), 404, "源文件不存在或选择已过期，请重新选择文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("/upload", c.body);
    EXPECT_EQ(r.status, c.status);
    // Plain json sorts its keys and would print message before success; ordered_json keeps the
    // order written here, which the string comparison needs.
    const nlohmann::ordered_json expected{{"success", false}, {"message", c.message}};
    EXPECT_EQ(r.body, expected.dump());
  }
  EXPECT_TRUE(registry_.list().empty());
  EXPECT_TRUE(tickets_.load(ids[0]));
}

// The change is made between the pick and the upload, so the upload request has to look at the
// source again. Both refusals drop the ticket, and the second try gets the expired answer; an
// upload that fails while running keeps its ticket instead.
TEST_F(DirectUploadRoutes, AFileGoneOrSwappedForALinkAfterThePickIsRefusedAndMustBePickedAgain) {
  const auto target = local_.write("target.txt", "not for upload");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    int status;
    std::string message;
  } const cases[] = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, 404, "源文件不存在，请重新选择文件"},
      {"link", [&](const fs::path& p) { fs::remove(p); fs::create_symlink(target, p); }, 400,
       "无法读取源文件: 不支持通过符号链接上传"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = local_.write(c.name + ".txt", "picked");
    auto ids = pick({file.string()});
    ASSERT_EQ(ids.size(), 1u);
    c.change(file);
    auto r = upload(ids[0]);
    EXPECT_EQ(r.status, c.status);
    const nlohmann::ordered_json expected{{"success", false}, {"message", c.message}};
    EXPECT_EQ(r.body, expected.dump());
    EXPECT_EQ(upload(ids[0]).body, kExpired);
    EXPECT_FALSE(fs::exists(home() / (c.name + ".txt")));
  }
  EXPECT_TRUE(registry_.list().empty());
}

TEST_F(DirectUploadRoutes, PickAnswersEachPickerOutcome) {
  // The limit for one pick lies at 50 files: f0 to f49 pass, and adding f50 gets the whole pick
  // refused.
  std::vector<std::string> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(local_.write("f" + std::to_string(i), "x").string());
  auto fiftyOne = fifty;
  fiftyOne.push_back(local_.write("f50", "x").string());
  // Cancelling is an ordinary outcome with status 200, marked by success false and cancelled true.
  // A missing dialog gives 400, and the plain error gives 500 with its own text at the end.
  struct Case {
    std::string name;
    Result<std::vector<std::string>> answer;
    int status;
    std::string body;  // empty: only the status is checked
  } const cases[] = {
      {"cancelled", fail(transfer::errFilePickCancelled()), 200,
       R"({"success":false,"cancelled":true,"message":"已取消选择"})"},
      {"unsupported", fail(transfer::errFilePickUnsupported()), 400,
       R"({"success":false,"message":"当前系统不支持直连上传的文件选择对话框，请在设置中关闭「直连上传」后使用网页转发上传"})"},
      {"dialog_failed", fail("no display"), 500, R"({"success":false,"message":"打开文件选择对话框失败: no display"})"},
      {"fifty_one_files", fiftyOne, 400, R"({"success":false,"message":"单次选择的文件过多"})"},
      {"fifty_files", fifty, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    picker_.answer = c.answer;
    auto r = call("/pick");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // These come from the fifty_files case alone, one for each file; the refused pick of 51 must not
  // have stored part of its list.
  EXPECT_EQ(tickets_.size(), 50u);
  picker_.answer = std::vector<std::string>{fifty[0]};
  // The id is not known beforehand, so the expected value is built around the one returned. Size 1
  // is the single x in the file.
  auto one = json::parse(call("/pick").body);
  EXPECT_EQ(one["data"]["files"], json::parse(R"([{"fileId":")" + one["data"]["files"][0]["fileId"].get<std::string>() +
                                              R"(","name":"f0","size":1}])"));
}

TEST_F(DirectUploadRoutes, TaskIdsInUseAreNeverTakenOver) {
  const auto file = local_.write("a.txt", "abc");
  auto ids = pick({file.string(), file.string()});
  ASSERT_EQ(ids.size(), 2u);

  // A client's own id still processing: answered, the other upload left alone.
  ASSERT_TRUE(registry_.registerUploadTask("mine", "other.bin", 10));
  auto clash = upload(ids[0], "mine");
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.body, R"({"success":false,"message":"上传任务 ID 正在使用中"})");
  EXPECT_EQ(registry_.get("mine")->name, "other.bin");

  // Generated ids of the same second get a suffix. Every second the route may run in is busy.
  std::set<std::string> busy;
  const auto now = std::chrono::system_clock::now();
  // Takes the ids of the current second and the nine after it. If the route runs three seconds
  // from now, it finds the id for now + 3 s in use and has to answer with that id followed by -2.
  for (int s = 0; s < 10; ++s) {
    busy.insert("up-" + utils::compactLocalTime(now + std::chrono::seconds(s)));
  }
  for (const auto& id : busy) ASSERT_TRUE(registry_.registerUploadTask(id, "other.bin", 10));
  auto r = upload(ids[1]);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string taskId = taskIdOf(r);
  ASSERT_TRUE(taskId.ends_with("-2")) << taskId;
  EXPECT_TRUE(busy.contains(taskId.substr(0, taskId.size() - 2))) << taskId;
  EXPECT_EQ(endOf(taskId), "completed");
  for (const auto& id : busy) EXPECT_EQ(registry_.get(id)->status, transfer::TransferState::Processing) << id;
}

TEST_F(DirectUploadRoutes, ShutdownStopsRunningUploadsJoinsTheirThreadsAndLeavesNoRemoteFile) {
  // A first upload, so the session's file channel and the pool threads exist before counting.
  const auto small = local_.write("small.txt", "warm");
  auto warm = upload(pick({small.string()})[0]);
  ASSERT_EQ(warm.status, 200) << warm.body;
  ASSERT_EQ(endOf(taskIdOf(warm)), "completed");
  // An owner that was shut down starts no more uploads, so a new one takes its place. The shutdown
  // also keeps the warm-up's thread out of the count taken next.
  uploads_->shutdown();
  uploads_ = std::make_unique<transfer::DirectUploads>(env_->manager(), registry_, tickets_);
  const int before = test::threadCount();

  const auto big = local_.path() / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  // Growing an empty file to 1 GiB takes hardly any disk space where sparse files are supported,
  // yet gives the upload enough to send that it is still running when stopped.
  fs::resize_file(big, 1024LL * 1024 * 1024);
  auto stored = tickets_.store({big.string()});
  ASSERT_TRUE(stored);
  const std::vector<std::string> ids{(*stored)[0].fileId};
  // start is called without the route here, so the test itself checks and opens the source and
  // registers the task whose cancel handle it passes on.
  transfer::LocalSource source = *transfer::validateLocalSource(big.string());
  auto file = transfer::openLocalSource(source);
  ASSERT_TRUE(file);
  auto cancel = registry_.registerUploadTask("big", "big.bin", source.size);
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(uploads_->start({.sessionId = env_->session(), .remotePath = (home() / "big.bin").string(),
                               .taskId = "big", .name = "big.bin", .ticketId = ids[0], .size = source.size,
                               .file = std::move(*file), .cancel = *cancel}));
  // Waits for the first bytes, so that the shutdown meets a stream in progress and not a task
  // still being set up.
  ASSERT_TRUE(test::waitUntil([&] { return registry_.get("big")->transferred > 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(uploads_->threads(), 1u);

  uploads_->shutdown();
  EXPECT_EQ(uploads_->threads(), 0u);
  // The upload's own thread is joined by now; a helper thread of the connection that served it may
  // still be on its way out on a loaded machine. A thread that stays is a leak.
  EXPECT_TRUE(test::waitUntil([&] { return test::threadCount() == before; }, std::chrono::seconds(5)))
      << test::threadCount() << " threads, " << before << " before";
  // An upload ended by its owner's shutdown counts as Failed; one stopped through the registry
  // ends as Cancelled, as the next test shows.
  EXPECT_EQ(registry_.get("big")->status, transfer::TransferState::Failed);
  EXPECT_TRUE(tickets_.load(ids[0]));  // a failed upload keeps its pick
  EXPECT_FALSE(fs::exists(home() / "big.bin"));
  EXPECT_FALSE(uploads_->start({.taskId = "late"}));
}

TEST_F(DirectUploadRoutes, ACancelThroughTheRegistryStopsTheUploadAndKeepsTheTicket) {
  const auto big = local_.path() / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, 1024LL * 1024 * 1024);
  auto ids = pick({big.string()});
  auto r = upload(ids[0], "job");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(test::waitUntil([&] { return registry_.get("job")->transferred > 0; }, std::chrono::seconds(10)));
  // This outcome tells that the registry took the cancel, not that the stream has ended, so the
  // ticket and the remote file are checked after the shutdown.
  EXPECT_EQ(registry_.cancel("job"), transfer::CancelOutcome::Cancelled);
  uploads_->shutdown();  // waits for the stream to have stopped
  EXPECT_EQ(registry_.get("job")->status, transfer::TransferState::Cancelled);
  EXPECT_TRUE(tickets_.load(ids[0]));
  EXPECT_FALSE(fs::exists(home() / "big.bin"));
}

// The real server without a window: no dialog, and both routes are bound behind the token.
TEST(DirectUploadServer, HeadlessServerAnswersThatPicksAreUnsupported) {
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  cfg->auth.apiToken = "direct-token";
  test::RunningApi api(cfg);
  auto pick = api.call("POST", "/api/v1/files/pick-local");
  EXPECT_EQ(pick.status, 400);
  EXPECT_EQ(pick.body,
            R"({"success":false,"message":"当前系统不支持直连上传的文件选择对话框，请在设置中关闭「直连上传」后使用网页转发上传"})");
  // With the token, the empty object gets as far as the handler's own check of its fields, which
  // shows that the route is bound.
  auto upload = api.call("POST", "/api/v1/files/direct-upload", "{}");
  EXPECT_EQ(upload.status, 400);
  EXPECT_EQ(upload.body, R"({"success":false,"message":"缺少必要参数"})");
  // Sent without a token; 401 in place of the 400 above shows that the token is checked before the
  // handler answers.
  auto noToken = test::fetch({.method = "POST", .url = api.url("/api/v1/files/pick-local")});
  EXPECT_EQ(noToken.status, 401);
}

}  // namespace
}  // namespace keldaro::handlers

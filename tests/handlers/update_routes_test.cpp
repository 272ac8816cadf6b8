/*
 * Drives the update endpoints over real HTTP against a server living in the test process, whose
 * outgoing requests go to a fake update service. start() builds the configuration, runs the server
 * on a thread of its own and waits for its port; call() sends one request and returns the parsed
 * JSON, which the tests mostly compare as a whole. Tests register the service's answers with
 * service_.set() and use stop() and start() to change the configuration, which is handed over when
 * the server is built. The replaced process exit reports from another thread, so its records are
 * shared under mu_.
 */
#include "handlers/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_service.h"
#include "server/server.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "update/fake_update_service.h"
#include "update/platform.h"
#include "update/test_archives.h"

namespace keldaro::handlers {
namespace {

namespace fs = std::filesystem;
using Answer = test::FakeUpdateService::Answer;
using Json = nlohmann::json;

// The API server of an installation in a temporary folder (its own working folder), with the
// update service on loopback and the process exit replaced by a recorder.
class UpdateRoutes : public ::testing::Test {
 protected:
  // dir_ is declared before chdir_, so the folder exists when chdir_ is built from its path and
  // outlives it on destruction.
  UpdateRoutes() : chdir_(dir_.path()) {}
  // The server serves on another thread and its exit hook holds this, so it has to be closed
  // before the members are destroyed. If a test already stopped it, stop() does nothing.
  ~UpdateRoutes() override { stop(); }

  fs::path app() const { return dir_.path() / "app"; }

  // May be called again after stop(): existing folders are kept and the program file is rewritten.
  // adjust runs after the defaults, so a test can replace or clear the service addresses set here.
  void start(const std::function<void(config::Config&)>& adjust = {}) {
    fs::create_directories(app());
    std::ofstream(app() / "Keldaro") << "old";
    config::Config cfg = config::defaultConfig();
    cfg.auth.apiToken = "t";
    cfg.update->checkUrl = service_.url("/check");
    cfg.update->downloadUrl = service_.url("/download");
    if (adjust) adjust(cfg);
    server::ServerOptions options{.dataDir = dir_.path() / "data", .executable = app() / "Keldaro"};
    // Records and returns instead of ending anything, so the server keeps running after the
    // supposed exit and can still be asked for its status.
    options.exitProcess = [this](int status) {
      std::lock_guard lock(mu_);
      exitStatus_ = status;
      exitAt_ = std::chrono::steady_clock::now();
      // What the files hold at the moment the process would end.
      auditAtExit_ = test::readFile(dir_.path() / "data" / "audit.log");
    };
    server_ = server::Server::New(std::make_shared<config::ConfigService>(cfg, dir_.path() / "config.yaml"), std::move(options));
    // Start() occupies its thread until the server is closed, hence the async call. Port 0 lets
    // the system pick a free port, which call() then reads from port(). The lambda holds a bare
    // pointer, so server_ must not be reset before this future is done.
    serving_ = std::async(std::launch::async, [s = server_.get()] { return s->Start("127.0.0.1:0"); });
    ASSERT_TRUE(test::waitUntil([&] { return server_->port() != 0; })) << "the API server did not start";
  }
  // The order matters: Close() lets Start() return, wait() sees its thread finish, and only then
  // may the object it was running on be destroyed. The reset also turns a second stop() into a
  // no-op.
  void stop() {
    if (!server_) return;
    EXPECT_TRUE(server_->Close());
    serving_.wait();
    server_.reset();
  }

  // Expects HTTP 200 even for refusals, because these endpoints report failure in the body's code
  // field; a 401 has to be tested with test::fetch directly. Parsing is told not to throw, so a
  // body that is not JSON yields a discarded value that fails the comparison.
  Json call(const std::string& method, const std::string& path, bool token = true) {
    test::HttpRequest request{.method = method, .url = "http://127.0.0.1:" + std::to_string(server_->port()) + path};
    if (token) request.headers.emplace_back("Authorization", "Bearer t");
    auto answer = test::fetch(request);
    lastStatus_ = answer.status;
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
    return Json::parse(answer.body, nullptr, false);
  }
  // The archive goes through a file, and its bytes are returned because the fake service takes its
  // body as a string.
  std::string archive(const std::vector<test::ArchiveEntry>& entries) {
    fs::path p = dir_.path() / "made.tar.gz";
    test::writeTarGz(p, entries);
    return test::readFile(p);
  }
  bool exited() {
    std::lock_guard lock(mu_);
    return exitStatus_.has_value();
  }

  test::TempDir dir_;
  test::ScopedChdir chdir_;
  test::FakeUpdateService service_;
  std::unique_ptr<server::Server> server_;
  std::future<Result<void>> serving_;
  long lastStatus_ = 0;

  // Guards the three fields below, written by the exit hook and read by the test thread.
  // exitStatus_ stays empty until the hook has run.
  std::mutex mu_;
  std::optional<int> exitStatus_;
  std::chrono::steady_clock::time_point exitAt_;
  std::string auditAtExit_;
};

// Asked without a token, so this also shows that the version is open to read. The architecture
// comes from the build's constant, which keeps the expected text right on each one.
TEST_F(UpdateRoutes, VersionNamesThisPlatform) {
  start();
  EXPECT_EQ(call("GET", "/api/v1/update/version", false),
            Json::parse(std::string(R"({"code":0,"data":{"version":"1.1.10","os":"linux","arch":")") + update::kPlatformArch + "\"}}"));
}

TEST_F(UpdateRoutes, CheckComparesTheServiceVersionWithOurs) {
  struct Case {
    const char* name;
    Answer answer;
    std::string checkUrl = "/check";
    Json expected;
    std::string target;  // the request the service saw; empty: not checked
  } cases[] = {
      {"same version", {.contentType = "application/json", .body = R"({"has_update":true,"version":"1.1.10"})"}, "/check",
       Json::parse(R"({"code":0,"data":{"hasUpdate":false,"current":"1.1.10","latest":{"version":"1.1.10","download_url":"","release_notes":"","published_at":""}}})")},
      {"newer without the flag", {.contentType = "application/json", .body = R"({"has_update":false,"version":"1.2"})"}, "/check",
       Json::parse(R"({"code":0,"data":{"hasUpdate":false,"current":"1.1.10","latest":{"version":"1.2","download_url":"","release_notes":"","published_at":""}}})")},
      {"flag without version", {.contentType = "application/json", .body = R"({"has_update":true})"}, "/check",
       Json::parse(R"({"code":0,"data":{"hasUpdate":true,"current":"1.1.10","latest":{"version":"","download_url":"","release_notes":"","published_at":""}}})")},
      {"newer", {.contentType = "text/plain", .body = R"({"has_update":true,"version":"v1.1.11","release_notes":"fixes","published_at":"2026-01-02","download_url":"http://x"})"},
       "/check?channel=beta",
       Json::parse(R"({"code":0,"data":{"hasUpdate":true,"current":"1.1.10","latest":{"version":"v1.1.11","download_url":"","release_notes":"fixes","published_at":"2026-01-02"}}})"),
       std::string("/check?channel=beta&current=1.1.10&os=linux&arch=") + update::kPlatformArch},
      {"refused", {.status = 503, .body = "down"}, "/check", Json::parse(R"({"code":-1,"msg":"检查更新失败，HTTP 503"})")},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    // Registered under the bare path; the request finds it even when the configured address
    // carries a query.
    service_.set("/check", c.answer);
    start([&](config::Config& cfg) { cfg.update->checkUrl = service_.url(c.checkUrl); });
    EXPECT_EQ(call("GET", "/api/v1/update/check", false), c.expected);
    // The configured query stays in front and the server's own parameters are appended with &, so
    // channel=beta comes before current, os and arch.
    if (!c.target.empty()) {
      EXPECT_EQ(service_.requests().back(), c.target);
    }
  }
  // The server of the last case still runs and asks plain /check, so exchanging the answer is
  // enough here.
  service_.set("/check", Answer{.contentType = "application/json", .body = "{not json"});
  auto bad = call("GET", "/api/v1/update/check", false);
  EXPECT_EQ(bad["code"], -1);
  EXPECT_TRUE(bad["msg"].get<std::string>().starts_with("解析版本信息失败: ")) << bad;
}

// Being disabled is no error: the answer has code 0 and an empty latest entry. The empty request
// log shows that the service was not contacted.
TEST_F(UpdateRoutes, CheckWhileDisabledAsksNobody) {
  start([](config::Config& cfg) { cfg.update->enabled = false; });
  EXPECT_EQ(call("GET", "/api/v1/update/check", false),
            Json::parse(R"({"code":0,"data":{"hasUpdate":false,"current":"1.1.10","latest":{"version":"","download_url":"","release_notes":"","published_at":""}}})"));
  EXPECT_TRUE(service_.requests().empty());
}

// Disabling stops the check but not the download. The download request returns only after
// unpacking, so the status is already ready at 100 and the extracted file can be read at once.
TEST_F(UpdateRoutes, DownloadRunsWhileDisabledAndTheStatusFollows) {
  service_.set("/download", Answer{.contentType = "application/gzip", .body = archive({{.name = "Keldaro", .content = "new", .mode = 0755}})});
  start([](config::Config& cfg) { cfg.update->enabled = false; });
  EXPECT_EQ(call("GET", "/api/v1/update/status", false), Json::parse(R"({"code":0,"data":{"stage":"idle","progress":0,"message":"就绪"}})"));
  EXPECT_EQ(call("POST", "/api/v1/update/download"), Json::parse(R"({"code":0,"msg":"下载并解压成功"})"));
  EXPECT_EQ(call("GET", "/api/v1/update/status", false),
            Json::parse(R"({"code":0,"data":{"stage":"ready","progress":100,"message":"解压完成，等待安装"}})"));
  EXPECT_EQ(test::readFile(fs::canonical(app()) / "update_temp" / "extracted" / "Keldaro"), "new");
}

// Each step has its own message prefix. After a failure the stage is back at idle with progress 0
// while the message keeps the reason, and a new attempt is accepted: the unpack failure follows
// the 404 on the same server.
TEST_F(UpdateRoutes, DownloadFailuresNameTheirStep) {
  start([](config::Config& cfg) { cfg.update->downloadUrl.clear(); });
  EXPECT_EQ(call("POST", "/api/v1/update/download"), Json::parse(R"({"code":-1,"msg":"未配置下载接口地址"})"));
  stop();
  service_.set("/download", Answer{.status = 404, .body = "none"});
  start();
  EXPECT_EQ(call("POST", "/api/v1/update/download"), Json::parse(R"({"code":-1,"msg":"下载失败: 获取下载地址失败，HTTP 404"})"));
  service_.set("/download", Answer{.contentType = "application/gzip", .body = archive({{.name = "../evil", .content = "x"}})});
  EXPECT_EQ(call("POST", "/api/v1/update/download"), Json::parse(R"({"code":-1,"msg":"解压失败: 非法的压缩包路径: ../evil"})"));
  EXPECT_EQ(call("GET", "/api/v1/update/status", false),
            Json::parse(R"({"code":0,"data":{"stage":"idle","progress":0,"message":"解压失败: 非法的压缩包路径: ../evil"}})"));
  // Seen from update_temp/extracted, the entry ../evil would land in update_temp, so that is where
  // to look for it.
  EXPECT_FALSE(fs::exists(app() / "update_temp" / "evil"));
}

TEST_F(UpdateRoutes, ASecondDownloadOrInstallWhileOneRunsIsTurnedAway) {
  service_.set("/download", Answer{.contentType = "application/json",
                                   .body = Json{{"ok", true}, {"download_url", service_.url("/slow.tgz")}, {"file_name", "slow.tgz"}}.dump()});
  // Two MiB sent with pauses and without a length keep the first download busy while the other two
  // requests are made.
  std::string big(2 << 20, 'x');
  service_.set("/slow.tgz", Answer{.body = big, .announceLength = false, .pause = std::chrono::milliseconds(40)});
  start();
  // Uses test::fetch and not call(), because call() writes lastStatus_, which the test thread's
  // own calls write at the same time.
  std::thread first([&] {
    auto answer = test::fetch({.method = "POST", .url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/v1/update/download",
                               .headers = {{"Authorization", "Bearer t"}}});
    EXPECT_EQ(answer.status, 200);
  });
  // This message shows that the first task has begun its transfer. Without the wait, the second
  // download could arrive first and be the one accepted.
  EXPECT_TRUE(test::waitUntil([&] { return server_->updater().Status().message == "开始下载 slow.tgz"; }));
  const Json busy = Json::parse(R"({"code":-1,"msg":"已有更新任务正在进行，请稍后再试"})");
  EXPECT_EQ(call("POST", "/api/v1/update/download"), busy);
  EXPECT_EQ(call("POST", "/api/v1/update/install"), busy);
  // A joinable thread must not be destroyed, and the request has to end before the fixture closes
  // the server.
  first.join();
}

TEST_F(UpdateRoutes, InstallStartsTheUpdaterAndEndsTheProcessAfterAnswering) {
  start();
  fs::path updater = app() / "update";
  std::ofstream(updater) << test::kRecordingUpdater;
  // The updater is started as a program and needs the execute bit. The temporary stream above is
  // closed at the end of its statement, so the script is complete by now.
  fs::permissions(updater, fs::perms::owner_all);
  // The program lies in a subfolder and lacks the execute bit. The checks below therefore show
  // that it is found in dist and made executable.
  service_.set("/download", Answer{.contentType = "application/gzip", .body = archive({{.name = "dist/Keldaro", .content = "new", .mode = 0644}})});
  ASSERT_EQ(call("POST", "/api/v1/update/download")["code"], 0);

  EXPECT_EQ(call("POST", "/api/v1/update/install"), Json::parse(R"({"code":0,"msg":"更新程序已启动，应用即将重启"})"));
  // Read after the answer has arrived, so the 400 ms below are time the client really has between
  // its answer and the exit.
  auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(call("POST", "/api/v1/update/install"), Json::parse(R"({"code":-1,"msg":"已有更新任务正在进行，请稍后再试"})"))
      << "one updater owns the installation until the exit";
  EXPECT_FALSE(exited());
  ASSERT_TRUE(test::waitUntil([&] { return exited(); }, std::chrono::seconds(5)));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(*exitStatus_, 0);
    EXPECT_GE(exitAt_ - answered, std::chrono::milliseconds(400));
    // The install request's own audit line was in the file before the exit.
    EXPECT_NE(auditAtExit_.find("\"path\":\"/api/v1/update/install\""), std::string::npos) << auditAtExit_;
  }
  // Only .fds is waited for, while .args and .cwd are read right after it, so the script must have
  // written those by then.
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(updater.string() + ".fds"); }));
  fs::path appDir = fs::canonical(app());
  fs::path exe = appDir / "update_temp" / "extracted" / "dist" / "Keldaro";
  // The server runs inside the test, so the pid handed over is the test's own. --new-dir is the
  // folder of the program that was found, here dist, and not the extraction root.
  EXPECT_EQ(test::readFile(updater.string() + ".args"),
            "--pid=" + std::to_string(::getpid()) + "\n--old-exe=" + (appDir / "Keldaro").string() + "\n--new-exe=" + exe.string() +
                "\n--new-dir=" + exe.parent_path().string() + "\n--restart=true\n--backup=true\n");
  EXPECT_EQ(test::readFile(updater.string() + ".cwd"), appDir.string() + "\n");
  EXPECT_EQ(::access(exe.c_str(), X_OK), 0);
  // Each line starts with a descriptor number; 0 to 2 are the standard streams. A socket above
  // them would mean that the updater inherited one from the server and could keep its port or a
  // connection open after the exit.
  std::istringstream fds(test::readFile(updater.string() + ".fds"));
  for (std::string line; std::getline(fds, line);) {
    if (std::stoi(line) > 2) {
      EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
    }
  }
  // The exit was only recorded, so the server still answers, and the stage stays at installing.
  EXPECT_EQ(call("GET", "/api/v1/update/status", false)["data"]["stage"], "installing");
}

// No updater file is created here, so the preparation fails. That must not schedule the exit, or a
// failed install would take the application down.
TEST_F(UpdateRoutes, InstallWithoutTheUpdaterAnswersAndStays) {
  start();
  auto answer = call("POST", "/api/v1/update/install");
  EXPECT_EQ(answer, Json::parse(R"({"code":-1,"msg":"准备安装失败: 未找到 update，请确认更新程序已放置到应用目录"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past the exit's delay: nothing may come
  EXPECT_FALSE(exited());
}

// Without the header both routes answer 401, and the empty request log shows that the refusal
// comes before the service is contacted.
TEST_F(UpdateRoutes, DownloadAndInstallNeedTheToken) {
  start();
  for (const char* path : {"/api/v1/update/download", "/api/v1/update/install"}) {
    auto answer = test::fetch({.method = "POST", .url = "http://127.0.0.1:" + std::to_string(server_->port()) + path});
    EXPECT_EQ(answer.status, 401) << path;
  }
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace keldaro::handlers

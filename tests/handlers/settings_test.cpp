/*
 * Drives the settings routes over HTTP on a running test server and checks three places against
 * one another: the answer, the settings file on disk and what a later read returns. The fixture
 * sets up a folder, a settings store and a slot for the configuration, and the server's routes
 * refer to the last two, so the server has to go before them. Tests of the configuration routes
 * publish a configuration into the slot first and then look at config.yaml. Two of them also
 * install a hook that the replaced fsync runs, which lets them act in the middle of a save. The
 * hook has to be taken out before it goes out of scope.
 */
#include "handlers/settings.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_file.h"
#include "config/config_service.h"
#include "storage/settings_storage.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "utils/thread.h"

namespace {

// Runs on the flushing thread inside fsync, with its descriptor, while set.
std::atomic<const std::function<void(int)>*> duringFsync{nullptr};

}  // namespace

// Stands in for the C library's fsync in this test binary, so that a test can look at the
// program while one of its files is being flushed; it flushes as the original does.
extern "C" int fsync(int fd) {
  // The hook runs before the flush, when the writer has already put its text into the file, so a
  // hook can read that text through the descriptor. It also holds up the saving thread for as long
  // as it runs.
  if (const auto* hook = duringFsync.load()) (*hook)(fd);
  // Goes to the kernel directly: calling fsync by name here would enter this function again
  // without end.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace keldaro::handlers {
namespace {

using namespace std::chrono_literals;

using test::fileMode;
using test::readFile;
using test::ScopedEnv;

namespace fs = std::filesystem;
using nlohmann::json;

// Compared with whole bodies, so the order of the keys and the absence of spaces count too.
constexpr char kRestartNotice[] = R"({"success":true,"message":"设置已保存，重启应用后生效"})";

// Builds the body expected of a refusal. The ordered type keeps "success" ahead of "message";
// plain json sorts its keys and would put "message" first, which would not match the answer text.
std::string failure(const std::string& message) {
  return nlohmann::ordered_json{{"success", false}, {"message", message}}.dump();
}

// The configuration the configuration routes are handed, replaced by the tests that need another.
class ConfigSlot {
 public:
  // Takes effect for requests that come later; one already running keeps the service it got from
  // get().
  void set(std::shared_ptr<config::ConfigService> config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }
  // Hands out a shared pointer of the caller's own, so the service stays alive while it is in use
  // even if set() replaces it meanwhile.
  std::shared_ptr<config::ConfigService> get() const {
    std::lock_guard lock(mu_);
    return config_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<config::ConfigService> config_;  // guarded by mu_; null: none
};

// The settings routes over `store` and `config`, which must outlive the server.
std::function<void(http::Router&)> settingsRoutes(storage::SettingsStorage& store, const ConfigSlot& config) {
  // Holds references, not copies, which is why both arguments have to outlive the routes.
  return [&store, &config](http::Router& r) {
    // Turns a handler that takes the store into one that takes just the context. The inner lambda
    // copies the handler pointer, because the parameter is gone once `over` returns.
    auto over = [&store](void (*handler)(http::Context&, storage::SettingsStorage&)) {
      return [&store, handler](http::Context& ctx) { handler(ctx, store); };
    };
    r.get("/api/v1/settings", over(GetSettings));
    r.post("/api/v1/settings/wallpaper", over(SaveWallpaper));
    r.post("/api/v1/settings/theme", over(SaveTheme));
    r.post("/api/v1/settings/window-size", over(SaveWindowSize));
    r.post("/api/v1/settings/fernhold-eula", over(SaveFernholdEula));
    // The first get() is the slot's, the second the shared pointer's. The temporary shared pointer
    // lives until the end of the whole call, so the raw pointer stays valid while the handler
    // runs. It is null when nothing is published. The slot is asked on each request, so a test can
    // publish after the server has started.
    r.get("/api/v1/settings/show-status-bar", [&config](http::Context& ctx) { GetShowStatusBar(ctx, config.get().get()); });
    r.post("/api/v1/settings/show-status-bar", [&config](http::Context& ctx) { SaveShowStatusBar(ctx, config.get().get()); });
    r.get("/api/v1/settings/disable-gpu", [&config](http::Context& ctx) { GetDisableGPU(ctx, config.get().get()); });
    r.post("/api/v1/settings/disable-gpu", [&config](http::Context& ctx) { SaveDisableGPU(ctx, config.get().get()); });
    r.post("/api/v1/settings/auto-open-apps", over(SaveAutoOpenApps));
    r.post("/api/v1/settings/direct-upload", over(SaveDirectUpload));
    r.post("/api/v1/settings/main-window-size", over(SaveMainWindowSize));
  };
}

// Every test runs in a fresh folder with a fresh store on "data/settings.json" there, as a server
// on its default data folder has.
class SettingsRoutes : public ::testing::Test {
 protected:
  // Hands the configuration routes `cfg` saved to `path`; null: no configuration.
  void publishConfig(const std::shared_ptr<config::Config>& cfg, const std::string& path) {
    // The file itself is not written here; tests rely on it being absent until a save.
    config_.set(cfg ? std::make_shared<config::ConfigService>(*cfg, path) : nullptr);
  }

  test::HttpResponse get(const std::string& path) { return test::get(server_.url("/api/v1/settings" + path)); }
  test::HttpResponse post(const std::string& path, const std::string& body) {
    return test::fetch({.method = "POST", .url = server_.url("/api/v1/settings" + path), .body = body});
  }
  // The `data` of the read route.
  json settings() {
    // Parsing without exceptions turns a broken body into a failed expectation. The null returned
    // then still allows indexing by key, so the caller's comparison fails instead of ending the
    // test with an exception.
    auto r = get("");
    EXPECT_EQ(r.status, 200) << r.body;
    auto doc = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.body;
    return doc.is_object() ? doc["data"] : json();
  }
  // Reads from disk, so a test can tell what was written from what the store merely holds in
  // memory.
  json settingsFile() {
    auto doc = json::parse(readFile(dir_.path() / "data" / "settings.json"), nullptr, false);
    EXPECT_TRUE(doc.is_object());
    return doc;
  }
  fs::path configPath() const { return dir_.path() / "config.yaml"; }

  // The order of these members matters. The folder comes first and is entered before the store
  // gets its relative path; the server comes last, so it is destroyed first, while the store and
  // the slot its routes refer to still exist.
  test::TempDir dir_;
  test::ScopedChdir chdir_{dir_.path()};
  storage::SettingsStorage store_{fs::path("data") / "settings.json"};
  ConfigSlot config_;
  test::TestServer server_{settingsRoutes(store_, config_)};
};

// Width is held to 200..10000 and height to 150..10000, each on its own: 50 x 20000 becomes 200 x
// 10000. A missing number counts as 0 and so ends at the minimum. Numbers too big for int but not
// for 64 bits are clamped by their sign, so 1000000000000000 gives 10000; a number past 64 bits is
// refused instead, as the test of undecodable bodies shows.
TEST_F(SettingsRoutes, WindowSizeIsClampedAndStoredPerKind) {
  struct Case {
    const char* kind;
    const char* size;  // the body's width and height
    int width, height;
  };
  const Case cases[] = {
      {"small-and-tall", R"("width": 50, "height": 20000)", 200, 10000},
      {"at-minimum", R"("width": 300, "height": 150)", 300, 150},
      {"just-below", R"("width": 199, "height": 149)", 200, 150},
      {"just-above", R"("width": 10001, "height": 10001)", 10000, 10000},
      {"negative", R"("width": -5, "height": -1)", 200, 150},
      {"beyond-int", R"("width": 1000000000000000, "height": -1000000000000000)", 10000, 150},
      {"missing", "\"unused\": 1", 200, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Doubled braces are literal ones to fmt. The "negative" case is sent as {"type": "negative",
    // "width": -5, "height": -1}. The kind is also the key of the stored entry, so one case cannot
    // overwrite another.
    auto r = post("/window-size", fmt::format(R"({{"type": "{}", {}}})", c.kind, c.size));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"success":true,"message":"窗口尺寸已保存"})");
    json want = {{"width", c.width}, {"height", c.height}};
    EXPECT_EQ(settings()["windowSizes"][c.kind], want);
    EXPECT_EQ(settingsFile()["windowSizes"][c.kind], want);
  }

  // A kind saved again replaces its earlier size.
  ASSERT_EQ(post("/window-size", R"({"type": "at-minimum", "width": 640, "height": 480})").status, 200);
  // The outer parentheses are needed: the macro would otherwise split its arguments at the comma
  // inside the braces.
  EXPECT_EQ(settings()["windowSizes"]["at-minimum"], (json{{"width", 640}, {"height", 480}}));
}

// A missing type and an empty one get the same refusal, even when the sizes are fine.
TEST_F(SettingsRoutes, WindowSizeWithoutTypeIsRefused) {
  for (const char* body : {R"({"width": 300, "height": 200})", R"({"type": "", "width": 300})", "{}"}) {
    SCOPED_TRACE(body);
    auto r = post("/window-size", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, failure("窗口类型(type)不能为空"));
  }
  auto data = settings();
  // contains() is asked first because indexing a missing key would insert it as null. Nothing may
  // be stored under the empty name.
  EXPECT_FALSE(data.contains("windowSizes") && data["windowSizes"].contains(""));
}

// The main window has limits of its own, 640..7680 by 480..4320, again applied per side: 639 x
// 4321 becomes 640 x 4320. An empty object ends at the minimum, not at an error.
TEST_F(SettingsRoutes, MainWindowSizeIsClamped) {
  struct Case {
    const char* body;
    int width, height;
  };
  const Case cases[] = {
      {R"({"width": 100, "height": 100})", 640, 480},
      {R"({"width": 8000, "height": 5000})", 7680, 4320},
      {R"({"width": 640, "height": 480})", 640, 480},
      {R"({"width": 7680, "height": 4320})", 7680, 4320},
      {R"({"width": 1920, "height": 1080})", 1920, 1080},
      {R"({"width": 639, "height": 4321})", 640, 4320},
      {"{}", 640, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post("/main-window-size", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"success":true,"message":"主窗口尺寸已保存"})");
    auto data = settings();
    EXPECT_EQ(data["mainWindowWidth"], c.width);
    EXPECT_EQ(data["mainWindowHeight"], c.height);
    auto file = settingsFile();
    EXPECT_EQ(file["mainWindowWidth"], c.width);
    EXPECT_EQ(file["mainWindowHeight"], c.height);
    // What the window reads at its next start.
    EXPECT_EQ(store_.GetMainWindowSize(), (storage::WindowSize{c.width, c.height}));
  }
}

TEST_F(SettingsRoutes, ThemeMustBeOneOfThreeExactly) {
  // Gives the refusals below a known value to leave alone.
  ASSERT_EQ(post("/theme", R"({"theme": "light"})").status, 200);
  // Letter case and surrounding spaces are not smoothed over, and an empty theme is no way to
  // unset it.
  for (const char* theme : {"Dark", "DARK", " dark", "dark ", "blue", ""}) {
    SCOPED_TRACE(theme);
    auto r = post("/theme", json{{"theme", theme}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, failure("主题参数无效，只能是 light、dark 或 classic"));
    EXPECT_EQ(settings()["theme"], "light");
  }
  // Begins with a theme other than the stored light, so each save has to change the value: light
  // to dark, to classic, to light.
  for (const char* theme : {"dark", "classic", "light"}) {
    SCOPED_TRACE(theme);
    auto r = post("/theme", json{{"theme", theme}}.dump());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"success":true,"message":"主题已保存"})");
    EXPECT_EQ(settings()["theme"], theme);
    EXPECT_EQ(settingsFile()["theme"], theme);
  }
}

// The list is filtered, not refused: unknown identifiers and repeats drop out and the first
// occurrence keeps its place. Four entries sent here leave two, terminal before browser.
TEST_F(SettingsRoutes, AutoOpenAppsKeepsAllowedIdentifiersOnceInOrder) {
  auto r = post("/auto-open-apps", R"({"enabled": true, "apps": ["terminal", "not-an-app", "terminal", "browser"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"message":"自动打开应用设置已保存"})");
  EXPECT_EQ(settings()["autoOpenApps"], (json{"terminal", "browser"}));
  EXPECT_EQ(settings()["autoOpenEnabled"], true);
  EXPECT_EQ(settingsFile()["autoOpenApps"], (json{"terminal", "browser"}));

  // Every allowed identifier, in an order of the user's choosing; case matters.
  const json all = {"settings",       "browser",       "mcp-command",    "mcp-tutorial",   "disk-manager",
                    "screen-manager", "redis-manager", "mongodb-manager", "mysql-manager", "docker-manager",
                    "process-manager", "file-manager", "terminal",       "ssh-connect"};
  // Sixteen entries go out and the fourteen allowed ones have to come back: "Terminal" differs in
  // case and the empty string is not an identifier.
  json sent = all;
  sent.push_back("Terminal");
  sent.push_back("");
  ASSERT_EQ(post("/auto-open-apps", json{{"enabled", false}, {"apps", sent}}.dump()).status, 200);
  EXPECT_EQ(settings()["autoOpenApps"], all);
  // A false flag is left out of the answer, although the list saved along with it stays.
  EXPECT_FALSE(settings().contains("autoOpenEnabled"));

  // Enabled with nothing left to open: the list is left out.
  for (const char* body : {R"({"enabled": true, "apps": []})", R"({"enabled": true, "apps": ["x"]})",
                           R"({"enabled": true, "apps": null})", R"({"enabled": true})"}) {
    SCOPED_TRACE(body);
    ASSERT_EQ(post("/auto-open-apps", body).status, 200);
    // The key has to be absent, not an empty list or null. The first body follows a save of
    // fourteen entries, so it also shows that the old list is gone.
    auto file = settingsFile();
    EXPECT_EQ(file["autoOpenEnabled"], true);
    EXPECT_FALSE(file.contains("autoOpenApps"));
    EXPECT_FALSE(settings().contains("autoOpenApps"));
  }
}

// The flag has three states, since unset differs from false. Null is treated like a missing field,
// and a body with neither true nor false is refused instead of being taken as false.
TEST_F(SettingsRoutes, DirectUploadNeedsEnabled) {
  for (const char* body : {"{}", R"({"enabled": null})", R"({"other": true})"}) {
    SCOPED_TRACE(body);
    auto r = post("/direct-upload", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, failure("缺少 enabled 参数"));
  }

  auto r = post("/direct-upload", R"({"enabled": false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"message":"直连上传设置已保存"})");
  // Unlike the auto-open flag, false is kept and shown here, because leaving it out would read as
  // "not chosen".
  EXPECT_EQ(settings()["directUpload"], false);
  EXPECT_EQ(settingsFile()["directUpload"], false);
  // The store's own accessor has to agree with the JSON.
  EXPECT_FALSE(store_.IsDirectUploadEnabled());

  ASSERT_EQ(post("/direct-upload", R"({"enabled": true})").status, 200);
  EXPECT_EQ(settings()["directUpload"], true);
  EXPECT_EQ(settingsFile()["directUpload"], true);
}

TEST_F(SettingsRoutes, WallpaperAndAgreementAreStoredAsSent) {
  const std::string wallpaper = "file:///home/me/pictures/sea <1>.jpg";
  auto r = post("/wallpaper", json{{"wallpaper", wallpaper}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"message":"壁纸已保存"})");
  EXPECT_EQ(settings()["wallpaper"], wallpaper);
  EXPECT_EQ(settingsFile()["wallpaper"], wallpaper);
  EXPECT_NE(readFile("data/settings.json").find(R"("wallpaper": "file:///home/me/pictures/sea \u003c1\u003e.jpg")"),
            std::string::npos);

  // An empty wallpaper removes the key instead of storing an empty string.
  ASSERT_EQ(post("/wallpaper", R"({"wallpaper": ""})").status, 200);
  EXPECT_FALSE(settings().contains("wallpaper"));
  EXPECT_FALSE(settingsFile().contains("wallpaper"));

  r = post("/fernhold-eula", R"({"agreed": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"message":"授权状态已保存"})");
  EXPECT_EQ(settings()["fernholdEula"], true);
  EXPECT_EQ(settingsFile()["fernholdEula"], true);
  // A missing `agreed` counts as false, and false takes the key out again, so an agreement can be
  // withdrawn.
  ASSERT_EQ(post("/fernhold-eula", "{}").status, 200);
  EXPECT_FALSE(settings().contains("fernholdEula"));
  EXPECT_FALSE(settingsFile().contains("fernholdEula"));
}

TEST_F(SettingsRoutes, BodiesThatDoNotDecodeAreRefusedWithTheBindersError) {
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  // The wording of the errors is part of what is checked. A fraction is "expected integer", while
  // a string for the same kind of field is "expected number". List positions count from zero, so
  // apps[1] is the second entry. The truncated body is 14 bytes long, and offset 14 is the place
  // just past its end.
  const Case cases[] = {
      {"/wallpaper", "", "empty request body"},
      {"/wallpaper", " \n", "empty request body"},
      {"/theme", R"({"theme": 1})", R"(field "theme": expected string, got number)"},
      {"/window-size", R"({"type": "a", "width": 1.5})", R"(field "width": expected integer, got number)"},
      {"/window-size", R"({"type": "a", "height": "300"})", R"(field "height": expected number, got string)"},
      {"/window-size", R"({"type": "a", "width": 100000000000000000000})",
       R"(field "width": number 100000000000000000000 out of range)"},
      {"/fernhold-eula", R"({"agreed": "yes"})", R"(field "agreed": expected boolean, got string)"},
      {"/show-status-bar", R"({"show": 1})", R"(field "show": expected boolean, got number)"},
      {"/disable-gpu", R"({"disable": "true"})", R"(field "disable": expected boolean, got string)"},
      {"/auto-open-apps", R"({"enabled": true, "apps": "terminal"})", R"(field "apps": expected array, got string)"},
      {"/auto-open-apps", R"({"apps": ["terminal", 2]})", R"(field "apps[1]": expected string, got number)"},
      {"/direct-upload", R"({"enabled": "no"})", R"(field "enabled": expected boolean, got string)"},
      {"/main-window-size", "[1, 2]", "request body: expected object, got array"},
      {"/main-window-size", R"({"width": 800,)", "malformed JSON at offset 14: unexpected end of JSON input"},
  };
  // A published configuration, so that the two configuration routes would save if they got that far.
  publishConfig(std::make_shared<config::Config>(config::defaultConfig()), configPath().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, failure(std::string("请求参数错误: ") + c.error));
  }
  // Both files are absent at the start, so their absence now proves that no refused request got as
  // far as saving.
  EXPECT_FALSE(fs::exists("data/settings.json"));
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(SettingsRoutes, UnwritableSettingsFileAnswers500AndKeepsTheValue) {
  // A folder where the file belongs makes the write fail.
  fs::create_directory("data/settings.json");
  // The change is made in memory before the write and is not rolled back when the write fails. The
  // client is told of the failure, yet the next read returns the new theme.
  auto r = post("/theme", R"({"theme": "classic"})");
  EXPECT_EQ(r.status, 500);
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_EQ(doc["success"], false);
  EXPECT_TRUE(doc["message"].get<std::string>().starts_with("保存失败: ")) << r.body;
  // Something has to follow the prefix. The text of the reason is left open, which is why the
  // answer is parsed and not compared whole.
  EXPECT_GT(doc["message"].get<std::string>().size(), std::string("保存失败: ").size());
  EXPECT_EQ(settings()["theme"], "classic");
}

TEST_F(SettingsRoutes, UnsetStatusBarReadsTrueAndIsWrittenAsNull) {
  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  // Unset is a state of its own: it reads as true, but a save must not turn it into a stored true.
  cfg->server.showStatusBar = std::nullopt;
  publishConfig(cfg, configPath().string());

  EXPECT_EQ(get("/show-status-bar").body, R"({"success":true,"data":true})");
  EXPECT_EQ(get("/disable-gpu").body, R"({"success":true,"data":false})");

  // Saves the other setting on purpose, so that the status bar field is written without having
  // been touched.
  auto r = post("/disable-gpu", R"({"disable": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kRestartNotice);
  EXPECT_EQ(get("/disable-gpu").body, R"({"success":true,"data":true})");
  EXPECT_EQ(get("/show-status-bar").body, R"({"success":true,"data":true})");

  auto text = readFile(configPath());
  // The line breaks and the four spaces pin the key to a line of its own one level down, so a
  // match inside a longer key or value does not count.
  EXPECT_NE(text.find("\n    show_status_bar: null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    disable_gpu: true\n"), std::string::npos) << text;
  auto reread = config::Load(configPath());
  ASSERT_TRUE(reread) << reread.error().message();
  // Null in the file loads back as unset, so the state survives the round trip.
  EXPECT_EQ(reread->server.showStatusBar, std::nullopt);
  EXPECT_TRUE(reread->server.disableGpu);
}

// The overlay route rewrites the whole file from the shared configuration: the file's own secret
// and token go back, never the passphrase the environment supplied, and a private file stays
// private.
TEST_F(SettingsRoutes, StatusBarSaveRewritesConfigWithTheFilesOwnSecret) {
  // Indented by two spaces and holding few keys, unlike the text a save writes, so the checks
  // below can tell that the file was rewritten.
  auto path = dir_.write("config.yaml",
                         "server:\n  port: 9975\n  show_status_bar: true\nauth:\n  secret_key: file-secret\n"
                         "  api_token: file-token\n");
  fs::permissions(path, fs::perms(0600));
  std::optional<config::Config> loaded;
  {
    // Set through both the load and the save, so the secret in memory is the environment's at the
    // moment the file is written.
    ScopedEnv env("KELDARO_SECRET_KEY", "env-secret");
    auto cfg = config::Load(path);
    ASSERT_TRUE(cfg) << cfg.error().message();
    // Makes sure the override took hold; without it the search for "env-secret" below would pass
    // for no reason.
    ASSERT_EQ(cfg->auth.secretKey, "env-secret");
    // Kept from before the save, as the base for the comparison at the end.
    loaded = *cfg;
    publishConfig(std::make_shared<config::Config>(*cfg), path.string());

    // No `show` counts as false.
    auto r = post("/show-status-bar", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, kRestartNotice);
    EXPECT_EQ(get("/show-status-bar").body, R"({"success":true,"data":false})");
  }

  auto text = readFile(path);
  EXPECT_EQ(text.find("env-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    secret_key: file-secret\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    show_status_bar: false\n"), std::string::npos) << text;
  // The file had no such section, so finding it shows that values the file left to their defaults
  // are written as well.
  EXPECT_NE(text.find("\nterminal:\n"), std::string::npos) << "the whole configuration is written:\n" << text;
  EXPECT_EQ(fileMode(path), 0600u);
  // Only config.yaml and the data folder may remain; a temporary file that was not renamed or
  // removed fails here.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_TRUE(entry.path() == path || entry.path().filename() == "data") << "left behind: " << entry.path();
  }

  // Keeps a variable of the surrounding environment out, so that the reread shows the file's own
  // secret.
  ScopedEnv noEnv("KELDARO_SECRET_KEY", nullptr);
  auto reread = config::Load(path);
  ASSERT_TRUE(reread) << reread.error().message();
  // The reread configuration may differ from the loaded one in just two fields, the secret and the
  // flag. Anything else lost or altered by the rewrite breaks the equality.
  config::Config want = *loaded;
  want.auth.secretKey = "file-secret";
  want.server.showStatusBar = false;
  EXPECT_TRUE(*reread == want) << text;
  EXPECT_EQ(reread->auth.apiToken, "file-token");
}

// Without a configuration the reads still answer with defaults, status bar shown and GPU not
// disabled, while saves fail with 500 and must not create the file.
TEST_F(SettingsRoutes, ConfigurationRoutesWithoutPublishedConfiguration) {
  publishConfig(nullptr, configPath().string());
  EXPECT_EQ(get("/show-status-bar").body, R"({"success":true,"data":true})");
  EXPECT_EQ(get("/disable-gpu").body, R"({"success":true,"data":false})");
  for (const auto& [route, body] : {std::pair{"/show-status-bar", R"({"show": false})"},
                                    std::pair{"/disable-gpu", R"({"disable": true})"}}) {
    SCOPED_TRACE(route);
    auto r = post(route, body);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, failure("配置未初始化"));
  }
  EXPECT_FALSE(fs::exists(configPath()));
}

TEST_F(SettingsRoutes, UnwritableConfigurationAnswers500AndKeepsTheValue) {
  fs::create_directory(configPath());  // a folder where the file belongs
  publishConfig(std::make_shared<config::Config>(config::defaultConfig()), configPath().string());

  auto r = post("/disable-gpu", R"({"disable": true})");
  EXPECT_EQ(r.status, 500);
  auto doc = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.body;
  EXPECT_EQ(doc["success"], false);
  // Two prefixes stack up: the route's own and the one for writing the configuration file.
  EXPECT_TRUE(doc["message"].get<std::string>().starts_with("保存失败: 写入配置文件失败: ")) << r.body;
  // As with the settings store, the change stays in memory although the file could not be written.
  EXPECT_EQ(get("/disable-gpu").body, R"({"success":true,"data":true})");
  // The failed save may not leave anything inside the folder that stands in its way.
  EXPECT_TRUE(fs::is_empty(configPath()));
}

// The disk is slow at times; the configuration lock must not make readers wait for it. While
// config.yaml is being flushed, a reader gets in and already sees the change being saved.
TEST_F(SettingsRoutes, ConfigurationIsReadableWhileItsFileIsFlushed) {
  publishConfig(std::make_shared<config::Config>(config::defaultConfig()), configPath().string());

  std::mutex mu;
  std::condition_variable cv;
  bool flushing = false;             // guarded by mu
  bool over = false;                 // guarded by mu
  std::optional<bool> seenDisabled;  // guarded by mu: what the reader read
  bool readDuringFlush = false;
  // The reader starts first and sleeps until the hook reports a flush. It then reads through the
  // configuration service, stores what it saw and wakes the hook, which lets the save go on.
  auto reader = utils::startJoiningThread("config-reader", [&] {
    std::unique_lock lock(mu);
    // Leaves without reading if no flush comes or the save is already over, so `seenDisabled`
    // stays empty in that case.
    if (!cv.wait_for(lock, 60s, [&] { return flushing || over; }) || over) return;
    // `mu` has to be free during the read. If the read had to wait for the save while holding it,
    // the hook could not take `mu` back after its wait, and neither thread would ever move on.
    lock.unlock();
    bool disabled = false;
    auto config = config_.get();
    config->read([&](const config::Config& cfg) { disabled = cfg.isDisableGPU(); });
    lock.lock();
    seenDisabled = disabled;
    cv.notify_all();
  });
  ASSERT_TRUE(reader) << reader.error().message();

  // Declared as std::function and not as a plain lambda, because duringFsync holds a pointer to
  // exactly this type.
  const std::function<void(int)> hook = [&](int fd) {
    std::error_code ec;
    // The link under /proc/self/fd names the file behind the descriptor. Flushes of other files
    // pass through the same function, so anything but a temporary file of config.yaml is let go. A
    // failed lookup gives an empty name and is let go too.
    auto name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string();
    if (!name.starts_with(".config.yaml.tmp-")) return;
    std::unique_lock lock(mu);
    flushing = true;
    cv.notify_all();
    // Long enough for any reader that can get in; one that cannot only gets in after the save.
    readDuringFlush = cv.wait_for(lock, 5s, [&] { return seenDisabled.has_value(); });
  };
  duringFsync = &hook;
  auto r = post("/disable-gpu", R"({"disable": true})");
  // Cleared before the checks, as the pointer must not outlast the local hook.
  duringFsync = nullptr;
  {
    std::lock_guard lock(mu);
    // Releases a reader still waiting because no flush took place; otherwise join() could last the
    // full 60 seconds.
    over = true;
    cv.notify_all();
  }
  reader->join();

  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(flushing) << "config.yaml was not flushed";
  EXPECT_TRUE(readDuringFlush) << "the reader waited for the file to be written";
  // True here means the change was in memory before the flush had ended.
  EXPECT_EQ(seenDisabled, true);
  auto reread = config::Load(configPath());
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_TRUE(reread->server.disableGpu);
}

// Saves write outside the lock, so they may reach the disk in any order; an older text must
// never be written after a newer one, so the file ends with the last configuration.
TEST_F(SettingsRoutes, ConcurrentConfigurationSavesWriteOnlyNewerTexts) {
  publishConfig(std::make_shared<config::Config>(config::defaultConfig()), configPath().string());
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  // Counts up inside the change, so the number a text holds gives the place of its change in the
  // order they were made.
  int made = 0;  // guarded by the configuration lock, through change()
  auto config = config_.get();
  std::mutex flushedMu;
  std::vector<int> flushed;  // guarded by flushedMu: the number each written text holds
  const std::function<void(int)> hook = [&](int fd) {
    std::error_code ec;
    auto name = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string();
    if (!name.starts_with(".config.yaml.tmp-")) return;
    std::string text(64 * 1024, '\0');
    // pread leaves the file position where the writer has it. It returns -1 on failure, which is
    // raised to 0 so that the text is empty.
    text.resize(std::max<ssize_t>(0, ::pread(fd, text.data(), text.size(), 0)));
    const auto at = text.find("max_sessions: ");
    std::lock_guard lock(flushedMu);
    // 14 is the length of "max_sessions: ", so the conversion starts at the digits and stops at
    // the line's end: "max_sessions: 57" gives 57. A text without the key is noted as -1.
    flushed.push_back(at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 14));
  };
  duringFsync = &hook;
  {
    // The inner block ends by destroying the threads, which joins them. After it no save is
    // running, so the hook can be cleared and `flushed` read without its lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      auto thread = utils::startJoiningThread("config-saver", [&] {
        for (int i = 0; i < kEach; ++i) {
          auto saved = config->change([&](config::Config& cfg) {
            cfg.ssh.maxSessions = ++made;
            return true;
          });
          EXPECT_TRUE(saved) << saved.error().message();
        }
      });
      ASSERT_TRUE(thread) << thread.error().message();
      threads.push_back(std::move(*thread));
    }
  }
  duringFsync = nullptr;

  // The number of flushes is not fixed at 160, since a text that has been overtaken need not be
  // written. At least one has to be.
  ASSERT_FALSE(flushed.empty());
  for (size_t i = 1; i < flushed.size(); ++i) {
    // Strictly rising, so a repeated text fails as well as an older one.
    EXPECT_LT(flushed[i - 1], flushed[i]) << "text " << flushed[i] << " was written after text " << flushed[i - 1];
  }
  auto reread = config::Load(configPath());
  ASSERT_TRUE(reread) << reread.error().message();
  // 8 threads with 20 changes each, so the file has to end with 160.
  EXPECT_EQ(reread->ssh.maxSessions, kThreads * kEach);
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_TRUE(entry.path() == configPath() || entry.path().filename() == "data") << "left behind: " << entry.path();
  }
}

// Does without the fixture, because it has to see the folder before the store exists and set the
// file mode mask before the store is made.
TEST(SettingsFirstUse, FreshInstallationHasOnlyDirectUploadAndNoFileUntilAChange) {
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  const fs::path file = fs::path("data") / "settings.json";
  ASSERT_FALSE(fs::exists("data"));
  // Fixes the mask while the store and the server start, so the expected 0755 of the data folder
  // does not depend on the mask the tests are run under.
  mode_t old = ::umask(022);
  storage::SettingsStorage store(file);
  ConfigSlot noConfig;
  test::TestServer server(settingsRoutes(store, noConfig));
  auto body = [&](const std::string& path) { return test::get(server.url("/api/v1/settings" + path)).body; };
  auto post = [&](const std::string& path, const std::string& body) {
    return test::fetch({.method = "POST", .url = server.url("/api/v1/settings" + path), .body = body});
  };

  EXPECT_EQ(body(""), R"({"success":true,"data":{"directUpload":true}})");
  ::umask(old);
  EXPECT_EQ(fileMode("data"), 0755u);
  // Making the store and reading from it create the folder but not the file.
  EXPECT_FALSE(fs::exists(file));

  ASSERT_EQ(post("/main-window-size", R"({"width": 1024, "height": 768})").status, 200);
  // The choice about direct upload has not been made yet: the file says null where the answer
  // above says true. Other unset fields are left out altogether.
  EXPECT_EQ(readFile(file), "{\n  \"mainWindowWidth\": 1024,\n  \"mainWindowHeight\": 768,\n  \"directUpload\": null\n}");
  EXPECT_EQ(fileMode(file), 0644u);

  ASSERT_EQ(post("/direct-upload", R"({"enabled": false})").status, 200);
  ASSERT_EQ(post("/window-size", R"({"type": "terminal", "width": 800, "height": 600})").status, 200);
  ASSERT_EQ(post("/auto-open-apps", R"({"enabled": true, "apps": ["browser"]})").status, 200);
  ASSERT_EQ(post("/fernhold-eula", R"({"agreed": true})").status, 200);
  ASSERT_EQ(post("/theme", R"({"theme": "dark"})").status, 200);
  ASSERT_EQ(post("/wallpaper", R"({"wallpaper": "sea"})").status, 200);
  // The order of the keys is fixed and does not follow the order of the saves: the wallpaper was
  // saved last and comes first. Direct upload, now chosen, shows its own value in place of the
  // default.
  EXPECT_EQ(body(""),
            R"({"success":true,"data":{"wallpaper":"sea","theme":"dark","windowSizes":{"terminal":)"
            R"({"width":800,"height":600}},"fernholdEula":true,"autoOpenEnabled":true,)"
            R"("autoOpenApps":["browser"],"mainWindowWidth":1024,"mainWindowHeight":768,"directUpload":false}})");
}

}  // namespace
}  // namespace keldaro::handlers

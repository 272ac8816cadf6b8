// Window mode run as a process on an Xvfb display: the window, the page it shows, the scripts
// injected into it, closing, a second start raising it, and a start with no display at all.
// Each test has its own display and network namespace, so they run side by side.
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace keldaro::test {
namespace {

using namespace std::chrono_literals;

constexpr char kTitle[] = "Keldaro 连接平台 - [API: 9961 | Web: 9961]";

// A page in the test's colour that reports, once loaded, whether the overlay is there and the
// window's outer size, as a request the program's log records.
constexpr char kTestPage[] = R"(<!doctype html><html><head><title>test page</title>
<style>html,body{margin:0;height:100%;background:#3366cc}</style></head><body><script>
window.addEventListener('load', function () {
  var overlay = document.getElementById('keldaro-status-overlay');
  fetch('/__report/load?overlay=' + (overlay ? overlay.textContent : 'none') +
        '&w=' + window.outerWidth + '&h=' + window.outerHeight);
});
</script><iframe src="/assets/frame.html" width="10" height="10" style="position:absolute;left:0;top:0;border:0"></iframe>
</body></html>)";

// A frame of the page reports whether it got an overlay of its own.
constexpr char kFramePage[] = R"(<!doctype html><html><body><script>
window.addEventListener('load', function () {
  fetch('/__report/frame?overlay=' + (document.getElementById('keldaro-status-overlay') ? 'yes' : 'none'));
});
</script></body></html>)";

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

class WindowMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    ASSERT_TRUE(x_.ok());
    dir_.write("web/dist/index.html", kTestPage);
    dir_.write("web/dist/assets/frame.html", kFramePage);  // files are served from assets/ and the like
  }

  std::vector<std::string> command(std::vector<std::string> args) const {
    std::vector<std::string> argv{"env", "DISPLAY=" + x_.display(), "XDG_CACHE_HOME=" + (dir_.path() / "cache").string(),
                                  builtProgram("Keldaro").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return ns_.wrap(argv);
  }
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}) {
    return std::make_unique<ChildProcess>(ChildProcess::Options{.argv = command(args), .workDir = dir_.path()});
  }
  std::string log() const { return readFile(dir_.path() / "Keldaro.log"); }
  std::optional<unsigned long> waitForWindow() const {
    std::optional<unsigned long> window;
    waitUntil([&] { return (window = x_.findWindow(kTitle)).has_value(); }, 15s);
    return window;
  }
  // The query of the page's report (or its frame's), once it has arrived.
  std::string waitForReport(const std::string& from = "load") const {
    std::smatch m;
    std::string text;
    const std::regex report("/__report/" + from + R"re(\?([^"]*))re");
    waitUntil([&] { return std::regex_search(text = log(), m, report); }, 15s);
    return m.empty() ? "" : percentDecoded(m[1].str());
  }
  // The main window size settings.json holds, "0x0" when none.
  std::string savedSize() const {
    auto s = nlohmann::json::parse(readFile(dir_.path() / "data/settings.json"), nullptr, false);
    if (!s.is_object()) return "0x0";
    return std::to_string(s.value("mainWindowWidth", 0)) + "x" + std::to_string(s.value("mainWindowHeight", 0));
  }
  // Closes the window as its close button would and expects the clean exit.
  void closeAndExpectCleanExit(ChildProcess& p, unsigned long window) {
    ASSERT_TRUE(x_.requestClose(window));
    auto st = p.wait(15s);
    ASSERT_TRUE(st) << "still running after the window was closed";
    EXPECT_EQ(*st, 0) << log();
    std::string text = log();
    auto cleaning = text.find("[System] 正在执行清理操作...");
    auto cleaned = text.find("[System] 清理完成");
    auto exited = text.find("Application Exited.");
    EXPECT_TRUE(cleaning < cleaned && cleaned < exited && exited != std::string::npos) << text;
  }

  NetNamespace ns_;
  Xvfb x_;  // declared before the programs' owners: they end first
  TempDir dir_;
};

TEST_F(WindowMode, OpensTitledAtTheSavedSizeRendersThePageAndSavesResizes) {
  // A saved size below the minimum opens at the minimum.
  dir_.write("data/settings.json", R"({"mainWindowWidth": 500, "mainWindowHeight": 300})");
  auto p = start();
  auto window = waitForWindow();
  ASSERT_TRUE(window) << "no window titled " << kTitle << "\n" << p->out() << log();

  std::string report = waitForReport();
  EXPECT_EQ(report, "overlay=服务器API : http://localhost:9961本页面: http://localhost:9961&w=640&h=480") << log();
  EXPECT_EQ(waitForReport("frame"), "overlay=none") << "a frame of the page got the overlay";
  // The size script records the opening size once the page has loaded, then each resize.
  EXPECT_TRUE(waitUntil([&] { return savedSize() == "640x480"; }, 10s)) << savedSize();
  ASSERT_TRUE(x_.xdotool({"windowsize", std::to_string(*window), "900", "700"}));
  EXPECT_TRUE(waitUntil([&] { return savedSize() == "900x700"; }, 10s)) << savedSize();

  // The page really painted: its colour fills the window away from the overlay.
  EXPECT_TRUE(waitUntil([&] { return x_.pixelAt(100, 100) == "#3366CC"; }, 10s)) << x_.pixelAt(100, 100);

  EXPECT_NE(p->out().find("  Keldaro 连接平台 - 桌面模式\n"), std::string::npos) << p->out();
  EXPECT_NE(log().find("[WebView2] GPU 加速已启用 + 已禁用系统代理"), std::string::npos);
  closeAndExpectCleanExit(*p, *window);
}

TEST_F(WindowMode, DisabledOverlayIsNotInjectedWhileTheSizeIsStillSaved) {
  dir_.write("config.yaml", "server:\n  show_status_bar: false\n  disable_gpu: true\n");
  auto p = start();
  auto window = waitForWindow();
  ASSERT_TRUE(window) << p->out() << log();
  EXPECT_EQ(waitForReport(), "overlay=none&w=1200&h=800") << log();
  EXPECT_TRUE(waitUntil([&] { return savedSize() == "1200x800"; }, 10s)) << savedSize();
  EXPECT_NE(log().find("[WebView2] 已禁用 GPU 加速 (RDP 优化模式) + 已禁用系统代理"), std::string::npos) << log();
  EXPECT_NE(p->out().find("  GPU 加速: 已禁用 (RDP 模式)\n"), std::string::npos) << p->out();
  closeAndExpectCleanExit(*p, *window);
}

TEST_F(WindowMode, SecondStartRaisesTheWindowAndExitsZero) {
  auto first = start();
  auto window = waitForWindow();
  ASSERT_TRUE(window) << first->out() << log();
  ASSERT_TRUE(waitUntil([&] { return x_.isViewable(*window); }, 10s));
  ASSERT_TRUE(x_.xdotool({"windowunmap", "--sync", std::to_string(*window)}));
  ASSERT_FALSE(x_.isViewable(*window));

  auto second = start();
  auto st = second->wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  EXPECT_NE(second->err().find("Keldaro is already running."), std::string::npos) << second->err();
  EXPECT_TRUE(waitUntil([&] { return x_.isViewable(*window); }, 10s)) << "the running window was not raised";
  EXPECT_FALSE(first->wait(0ms));
  closeAndExpectCleanExit(*first, *window);
}

TEST(WindowModeWithoutDisplay, FailsWithAClearMessageAndStatusOne) {
  NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  TempDir dir;
  ChildProcess p({.argv = ns.wrap({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", builtProgram("Keldaro").string()}),
                  .workDir = dir.path()});
  auto st = p.wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  // Release mode writes the log, and standard error, to Keldaro.log.
  std::string text = readFile(dir.path() / "Keldaro.log");
  EXPECT_NE(text.find("[GUI] 无法连接图形显示（DISPLAY 未设置或不可用），窗口模式无法启动；无图形环境时请用 -headless 运行"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Gtk"), std::string::npos) << text;
  EXPECT_EQ(text.find("[Server]"), std::string::npos) << "the server started without a window: " << text;
}

}  // namespace
}  // namespace keldaro::test

// The web-engine check and installer flow, driven through a fake engine and a fake interface.
#include "app/web_runtime.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dialogs.h"
#include "support/log_capture.h"

namespace keldaro::app {
namespace {

// An engine whose behaviour is set through its fields before the check runs, and which counts the
// calls it gets. With the defaults it is not installed, and both the download and the installation
// succeed.
class FakeRuntime : public WebRuntime {
 public:
  bool installed = false;
  // The length announced for the download; zero and negative values play a length that is not
  // known.
  int64_t total = 0;
  // Sizes reported one after another as received; no data is behind them.
  std::vector<std::size_t> blocks;
  Result<void> downloadResult;
  Result<void> installResult;
  int downloads = 0;
  int installs = 0;

  bool isInstalled() override { return installed; }
  // The total goes in before the first block, since a percentage needs it. The result is returned
  // after the blocks, so a failing download can still have shown progress.
  Result<void> download(DownloadProgress& progress) override {
    ++downloads;
    progress.setTotal(total);
    for (std::size_t b : blocks) progress.add(b);
    return downloadResult;
  }
  Result<void> install() override {
    ++installs;
    return installResult;
  }
};

// Records what a user would have seen, in order.
class FakeUi : public RuntimeInstallUi, public ProgressView {
 public:
  bool answer = true;
  std::vector<std::string> seen;

  bool askInstall() override {
    seen.push_back("ask");
    return answer;
  }
  void showError(const std::string& text) override { seen.push_back("error:" + text); }
  // Runs the work at once on the calling thread, with this object as its progress view. Everything
  // the work shows therefore lands in `seen` between the two marks, and no lock is needed.
  void runWithProgress(const std::function<void(ProgressView&)>& work) override {
    seen.push_back("progress-open");
    work(*this);
    seen.push_back("progress-closed");
  }
  void setText(const std::string& text) override { seen.push_back("text:" + text); }
  void setPercent(int percent) override { seen.push_back("bar:" + std::to_string(percent)); }
};

TEST(WebRuntimeCheck, InstalledEngineAsksNothing) {
  FakeRuntime runtime;
  runtime.installed = true;
  FakeUi ui;
  // No value means that the engine is ready to use; the declined and failed cases below give a
  // number instead.
  EXPECT_EQ(checkAndInstallWebRuntime(runtime, ui), std::nullopt);
  EXPECT_TRUE(ui.seen.empty());
  EXPECT_EQ(runtime.downloads, 0);
}

TEST(WebRuntimeCheck, LinuxEngineIsAlwaysInstalled) {
  EXPECT_TRUE(makeLinkedWebRuntime()->isInstalled());
}

TEST(WebRuntimeCheck, DecliningEndsWithZeroAndFetchesNothing) {
  FakeRuntime runtime;
  FakeUi ui;
  ui.answer = false;
  // Saying no is the user's choice and not an error, hence 0, where a failed step gives 1.
  EXPECT_EQ(checkAndInstallWebRuntime(runtime, ui), 0);
  EXPECT_EQ(ui.seen, std::vector<std::string>{"ask"});
  EXPECT_EQ(runtime.downloads, 0);
}

TEST(WebRuntimeCheck, ProgressShowsEachNewPercentThenInstalls) {
  FakeRuntime runtime;
  runtime.total = 1000;
  // The running sums 300, 600, 900 and 1000 of 1000 give 30, 60, 90 and 100 percent. Each block
  // reaches a new percent, so each one moves the bar and then changes the text.
  runtime.blocks = {300, 300, 300, 100};
  FakeUi ui;
  test::LogCapture log;
  EXPECT_EQ(checkAndInstallWebRuntime(runtime, ui), std::nullopt);
  std::vector<std::string> expected{"ask",
                                    "progress-open",
                                    "bar:30",
                                    "text:正在下载 WebView2 Runtime... 30%",
                                    "bar:60",
                                    "text:正在下载 WebView2 Runtime... 60%",
                                    "bar:90",
                                    "text:正在下载 WebView2 Runtime... 90%",
                                    "bar:100",
                                    "text:正在下载 WebView2 Runtime... 100%",
                                    "text:下载完成，正在静默安装请稍候...",
                                    "progress-closed"};
  // Comparing the whole list also fixes the order: the installation is announced while the
  // progress window is still open.
  EXPECT_EQ(ui.seen, expected);
  EXPECT_EQ(runtime.installs, 1);
  EXPECT_NE(log.text().find("Downloading WebView2 Runtime..."), std::string::npos);
  EXPECT_NE(log.text().find("WebView2 Runtime installed successfully."), std::string::npos);
}

// Blocks of 4 out of 1000 add up to 4, 8 and 12, which is 0, 0 and 1 in whole percent. Only the
// step to 1 is shown, and the 0 at the start is not. Without a positive total there is no
// percentage, so the bar never moves.
TEST(WebRuntimeCheck, SmallBlocksAndUnknownLengthShowNoRepeatsOrNothing) {
  struct Case {
    const char* name;
    int64_t total;
    std::vector<std::size_t> blocks;
    std::vector<std::string> bars;
  } cases[] = {
      {"unknown length", 0, {500, 500}, {}},
      {"negative length", -1, {500}, {}},
      {"blocks below one percent", 1000, {4, 4, 4}, {"bar:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    runtime.total = c.total;
    runtime.blocks = c.blocks;
    FakeUi ui;
    ASSERT_EQ(checkAndInstallWebRuntime(runtime, ui), std::nullopt);
    std::vector<std::string> bars;
    // Only the bar entries are compared, because `seen` also holds the question, the texts and the
    // window marks.
    for (const auto& s : ui.seen) {
      if (s.starts_with("bar:")) bars.push_back(s);
    }
    EXPECT_EQ(bars, c.bars);
  }
}

// The message in a case is the complete error that the fake step returns; the box must wrap it
// unchanged between its own opening and the hint. A failed download must leave the installer
// unstarted, hence 0 installs in that case.
TEST(WebRuntimeCheck, FailuresShowTheStepAndEndWithOne) {
  struct Case {
    const char* name;
    bool downloadFails;
    const char* message;
    int installs;
  } cases[] = {
      {"download", true, "下载失败: connection refused", 0},
      {"install", false, "安装失败: exit status 5", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    // Just one step is made to fail; the other keeps its default result, which is success.
    if (c.downloadFails) {
      runtime.downloadResult = fail(c.message);
    } else {
      runtime.installResult = fail(c.message);
    }
    FakeUi ui;
    test::LogCapture log;
    EXPECT_EQ(checkAndInstallWebRuntime(runtime, ui), 1);
    EXPECT_EQ(runtime.installs, c.installs);
    ASSERT_FALSE(ui.seen.empty());
    // The box comes after the progress window has gone.
    EXPECT_EQ(ui.seen.back(), std::string("error:安装 WebView2 失败: ") + c.message + "\n请手动从微软官网下载安装。");
    EXPECT_EQ(ui.seen[ui.seen.size() - 2], "progress-closed");
    EXPECT_EQ(log.text().find("installed successfully"), std::string::npos);
  }
}

}  // namespace
}  // namespace keldaro::app

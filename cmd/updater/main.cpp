// The `update` program: waits for the main program to end, copies a new build over the
// installation and starts the main program again, showing each step in a small window. Without a
// display it does the same work without windows, with the same exit statuses.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "app/window.h"
#include "pages.h"
#include "process_wait.h"
#include "signal_stop.h"
#include "update/platform.h"
#include "update_log.h"
#include "update_run.h"
#include "utils/flags.h"
#include "utils/thread.h"

using namespace keldaro;
using namespace keldaro::updater;

namespace {

using namespace std::chrono_literals;

constexpr auto kDoneShownFor = 2s;

// Shows the steps in the progress window. Its calls come from the run's thread and reach the
// window through its dispatcher, which drops them once the window has gone.
class WindowUi : public ProgressUi {
 public:
  explicit WindowUi(app::Window& window) : window_(&window), dispatcher_(window.dispatcher()) {}
  void updateUI(const Step& step) override {
    std::string script = setProgressCall(step.icon, step.title, step.desc, step.percent);
    app::Window* window = window_;
    dispatcher_.post([window, script] { window->eval(script); });
  }
  void finish(std::stop_token stop) override {
    if (!sleepUnlessStopped(kDoneShownFor, stop)) return;
    app::Window* window = window_;
    dispatcher_.post([window] { window->terminate(); });
  }

 private:
  app::Window* window_;  // used only inside posted tasks, which run only while it lives
  app::Dispatcher dispatcher_;
};

class NoUi : public ProgressUi {
 public:
  void updateUI(const Step&) override {}
  void finish(std::stop_token) override {}
};

// Ends the process without running the static destructors the web engine's threads may still
// be using; the log has no buffer to flush.
[[noreturn]] void exitProcess(int status) { std::_Exit(status); }

[[noreturn]] void showErrorAndExit(bool gui, UpdateLog& log, const std::string& title, const std::string& message,
                                   std::stop_token stop) {
  log.linef("{} {}", title, message);
  if (!gui) {
    // Nobody sees a window here: the caller's terminal or log gets the reason.
    if (log.toFile()) std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    exitProcess(1);
  }
  auto created = app::Window::create({.title = title, .width = 400, .height = 200});
  if (!created) {
    log.linef("无法打开错误窗口: {}", created.error().message());
    exitProcess(1);
  }
  std::unique_ptr<app::Window> updaterWindow = std::move(*created);
  updaterWindow->navigate(dataUrl(errorHTML(title, message)));
  // Nothing is under way here: a stop signal ends it as closing the window does.
  std::stop_callback exitOnStop(stop, [] { exitProcess(1); });
  updaterWindow->run();
  exitProcess(1);
}

// The progress window and its loop. The run starts once, when the page calls doUpdate; when the
// window goes first, the run is asked to stop and is waited for, since a copy under way finishes
// or is undone before the process may end.
void platformMain(const UpdateOptions& options, UpdateLog& log, std::stop_source& stop) {
  auto created = app::Window::create({.title = "Keldaro 更新助手", .width = 420, .height = 280});
  if (!created) {
    log.linef("无法打开更新窗口，无窗口运行: {}", created.error().message());
    NoUi ui;
    runUpdate(options, ui, log, stop.get_token());
    return;
  }
  std::unique_ptr<app::Window> updaterWindow = std::move(*created);
  WindowUi ui(*updaterWindow);
  std::optional<std::jthread> run;
  std::atomic<bool> ended = false;  // the run has returned
  // A stop signal ends the window's loop as closing it does; the run is then waited for below.
  std::stop_callback closeOnStop(stop.get_token(), [dispatcher = updaterWindow->dispatcher(),
                                                    window = updaterWindow.get()]() mutable {
    dispatcher.post([window] { window->terminate(); });
  });

  updaterWindow->bind("doUpdate", [&](const std::string&) -> std::string {
    if (run) return "\"ok\"";  // a reloaded page asks again: one run only
    auto started = utils::startThread<std::jthread>("update-run", [&] {
      runUpdate(options, ui, log, stop.get_token());
      ended = true;
    });
    if (!started) {
      log.linef("无法启动更新任务: {}", started.error().message());
      throw std::runtime_error(started.error().message());
    }
    run = std::move(*started);
    return "\"ok\"";
  });
  updaterWindow->navigate(dataUrl(progressPage()));
  updaterWindow->run();

  if (run && !ended && !stop.stop_requested()) log.line("更新窗口已关闭");
  stop.request_stop();
  if (run) run->join();
  updaterWindow.reset();
}

}  // namespace

int main(int argc, char** argv) {
  utils::FlagSet flags(update::kUpdaterExecutable);
  const int64_t& pid = flags.addInt("pid", 0, "原 Keldaro 进程 PID");
  const std::string& oldExe = flags.addString("old-exe", "", "旧 Keldaro 可执行文件路径");
  const std::string& newExe = flags.addString("new-exe", "", "新 Keldaro 可执行文件路径");
  const std::string& newDir =
      flags.addString("new-dir", "", "新版本解压根目录(含 web/dist、bin 等);提供时整目录同步,而非只替换二进制");
  const bool& restart = flags.addBool("restart", true, "是否重启应用");
  const bool& backup = flags.addBool("backup", true, "是否备份旧二进制为 .bak");
  const int64_t& waitTime = flags.addInt("wait-time", 60, "等待原进程退出的最大秒数");
  auto parsed = flags.parse(argc - 1, argv + 1);
  if (auto exit = flags.exitFor(parsed)) {
    std::fputs(exit->text.c_str(), stderr);
    return exit->status;
  }

  UpdateLog log("update.log");  // setupLog

  // A stop signal is a request the run obeys where it may stop, not an end.
  std::stop_source stop;
  auto signals = SignalStop::start([&log, &stop](int sig) {
    log.linef("收到信号 {}，更新将在可以停下的地方停止", sig);
    stop.request_stop();
  });
  if (!signals) log.linef("警告: 无法接管停止信号: {}", signals.error().message());

  bool gui = true;
  if (auto opened = app::initGui(); !opened) {
    gui = false;
    log.linef("无图形显示，不显示窗口: {}", opened.error().message());
  }

  if (pid <= 0 || oldExe.empty() || newExe.empty()) {
    showErrorAndExit(gui, log, "缺少必要参数", "用法: updater --pid=... --old-exe=... --new-exe=...", stop.get_token());
  }
  log.linef("Updater 启动: pid={} old-exe={} new-exe={} restart={} backup={}", pid, oldExe, newExe, restart, backup);

  UpdateOptions options{.pid = pid,
                        .oldExe = oldExe,
                        .newExe = newExe,
                        .newDir = newDir,
                        .restart = restart,
                        .backup = backup,
                        .waitSeconds = waitTime};
  if (gui) {
    platformMain(options, log, stop);
  } else {
    NoUi ui;
    runUpdate(options, ui, log, stop.get_token());
  }
  exitProcess(0);
}

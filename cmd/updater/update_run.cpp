/*
 * Carries out one update in a fixed order: wait for the old process, back up its executable,
 * replace files, restart, telling both the window and the log. The stop token is polled between
 * these steps but not handed to the copy, which therefore runs through. A failed wait, copy or
 * start ends the run, while a failed backup only logs a warning and the update goes on.
 */
#include "update_run.h"

#include "process_wait.h"
#include "restart.h"
#include "tree_copy.h"

namespace keldaro::updater {
namespace {

using namespace std::chrono_literals;

constexpr auto kBeforeRestart = 500ms;

RunOutcome failed(ProgressUi& ui, std::string title, std::string desc) {
  ui.updateUI({"❌", std::move(title), std::move(desc), 0});
  return RunOutcome::Failed;
}

RunOutcome stopped(UpdateLog& log, const char* where) {
  log.linef("更新已中止，{}", where);
  return RunOutcome::Stopped;
}

}  // namespace

RunOutcome runUpdate(const UpdateOptions& o, ProgressUi& ui, UpdateLog& log, std::stop_token stop) {
  ui.updateUI({"⏳", "等待原应用退出", "正在等待 Keldaro 进程结束，请稍候...", 15});
  // False stands for a stop request as well as a timeout; the token tells them apart.
  if (!waitForProcess(o.pid, o.waitSeconds, stop)) {
    if (stop.stop_requested()) return stopped(log, "未做任何更改");
    log.linef("错误: 等待进程 {} 退出超时", o.pid);
    return failed(ui, "更新失败", "等待原应用退出超时，请手动关闭 Keldaro 后重试");
  }
  log.linef("进程 {} 已退出", o.pid);

  if (stop.stop_requested()) return stopped(log, "未做任何更改");
  ui.updateUI({"📦", "正在备份旧版本", "请勿关闭此窗口...", 40});
  if (o.backup) {
    std::filesystem::path bak = o.oldExe;
    // Appends to the full name instead of swapping the extension: "app.bin" gives "app.bin.bak".
    bak += ".bak";
    if (auto copied = copyFile(o.oldExe, bak); !copied) {
      log.linef("警告: 备份旧二进制失败: {}", copied.error().message());
    } else {
      log.linef("已备份旧二进制到 {}.bak", o.oldExe.string());
    }
  }

  // From here a stop request waits for the copy: it ends complete or wholly undone.
  if (stop.stop_requested()) return stopped(log, "未替换任何文件");
  ui.updateUI({"📦", "正在替换新版本", "正在写入新文件...", 65});
  if (!o.newDir.empty()) {
    auto roots = syncRoots(o.oldExe, o.newDir);
    if (auto applied = applyUpdateDir(roots.source, roots.destination, log); !applied) {
      log.linef("错误: 同步新版本目录失败: {}", applied.error().message());
      return failed(ui, "更新失败", "同步新版本失败: " + applied.error().message());
    }
    log.linef("已从 {} 同步整个新版本目录到 {}", roots.source.string(), roots.destination.string());
  } else {
    if (auto replaced = replaceExecutable(o.newExe, o.oldExe, log); !replaced) {
      log.linef("错误: 替换二进制失败: {}", replaced.error().message());
      return failed(ui, "更新失败", "替换文件失败: " + replaced.error().message());
    }
    log.linef("已用 {} 替换 {}", o.newExe.string(), o.oldExe.string());
  }

  if (o.restart) {
    // The new files are already in place here, so a stop only skips the restart and nothing is
    // rolled back.
    if (stop.stop_requested()) return stopped(log, "新版本已就位，不再重启应用");
    ui.updateUI({"🚀", "正在重启应用", "即将启动新版 Keldaro...", 90});
    if (!sleepUnlessStopped(kBeforeRestart, stop)) return stopped(log, "新版本已就位，不再重启应用");
    if (auto started = startDetached(restartCommand(o.oldExe)); !started) {
      log.linef("错误: 启动新应用失败: {}", started.error().message());
      // Failed here means only that the start failed: the new build stays installed.
      return failed(ui, "重启失败", "启动应用失败: " + started.error().message());
    }
    log.linef("已启动新应用: {}", o.oldExe.string());
  }

  ui.updateUI({"✅", "更新完成", "Keldaro 已成功更新并重启", 100});
  log.line("Keldaro Updater 完成");
  ui.finish(stop);
  return RunOutcome::Done;
}

}  // namespace keldaro::updater

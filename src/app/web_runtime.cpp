/*
 * Turns the engine check into a decision to go on or to exit, and feeds the progress window during
 * a download. The download and the installation run in one piece of work, and the second starts
 * only if the first succeeded.
 */
#include "app/web_runtime.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/dialogs.h"

namespace keldaro::app {

void DownloadProgress::add(std::size_t bytes) {
  downloaded_ += static_cast<int64_t>(bytes);
  if (total_ <= 0) return;
  // Multiplying first keeps the fraction: 1000 of 3000 bytes gives 33, not 0.
  int percent = static_cast<int>(downloaded_ * 100 / total_);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  view_.setPercent(percent);
  view_.setText(fmt::format("正在下载 WebView2 Runtime... {}%", percent));
}

std::optional<int> checkAndInstallWebRuntime(WebRuntime& runtime, RuntimeInstallUi& ui) {
  if (runtime.isInstalled()) return std::nullopt;
  if (!ui.askInstall()) return 0;
  spdlog::info("Downloading WebView2 Runtime...");
  // Filled in by the work below, which has finished when runWithProgress returns.
  Result<void> outcome;
  ui.runWithProgress([&](ProgressView& view) {
    DownloadProgress progress(view);
    outcome = runtime.download(progress);
    if (!outcome) return;
    view.setText("下载完成，正在静默安装请稍候...");
    outcome = runtime.install();
  });
  if (!outcome) {
    ui.showError(fmt::format("安装 WebView2 失败: {}\n请手动从微软官网下载安装。", outcome.error().message()));
    return 1;
  }
  spdlog::info("WebView2 Runtime installed successfully.");
  return std::nullopt;
}

}  // namespace keldaro::app

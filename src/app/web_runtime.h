#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/result.h"

namespace keldaro::app {

class ProgressView;

// Counts the bytes of a download and shows its whole percentage, each new value once.
class DownloadProgress {
 public:
  // `view` must outlive the object.
  explicit DownloadProgress(ProgressView& view) : view_(view) {}
  // The announced length in bytes; 0 or less when unknown, which leaves the view untouched.
  void setTotal(int64_t total) { total_ = total; }
  void add(std::size_t bytes);

 private:
  ProgressView& view_;
  int64_t total_ = 0;
  int64_t downloaded_ = 0;
  int lastPercent_ = 0;
};

// The web engine the window needs, and how to get it when it is missing.
class WebRuntime {
 public:
  virtual ~WebRuntime() = default;
  // True iff the engine is present and usable.
  virtual bool isInstalled() = 0;
  // Fetches the installer, reporting what arrives to `progress`. Its error message already
  // names the step that failed ("下载失败: ...", "创建文件失败: ...", "写入文件失败: ...").
  [[nodiscard]] virtual Result<void> download(DownloadProgress& progress) = 0;
  // Runs what download fetched; fails with "安装失败: ..." when it cannot start or ends badly.
  [[nodiscard]] virtual Result<void> install() = 0;
};

// What the check shows the user.
class RuntimeInstallUi {
 public:
  virtual ~RuntimeInstallUi() = default;
  // Asks whether to install; true iff the user agrees.
  virtual bool askInstall() = 0;
  virtual void showError(const std::string& text) = 0;
  // Runs `work` while a progress window is shown; returns when it has finished.
  virtual void runWithProgress(const std::function<void(ProgressView&)>& work) = 0;
};

// Makes sure the engine is there before a window is made: nothing when it is, else asks and
// installs it. Returns the exit status the process must end with when it cannot go on: 0 when
// the user declined, 1 when the installation failed (after the error was shown).
[[nodiscard]] std::optional<int> checkAndInstallWebRuntime(WebRuntime& runtime, RuntimeInstallUi& ui);

// The Linux engine is WebKitGTK, which the program links: it is there whenever the program runs,
// and the package manager, not the program, installs and updates it.
std::unique_ptr<WebRuntime> makeLinkedWebRuntime();
// The prompt, the error box and the progress window as GTK dialogs. REQUIRES: initGui succeeded.
std::unique_ptr<RuntimeInstallUi> makeGtkRuntimeInstallUi();

}  // namespace keldaro::app

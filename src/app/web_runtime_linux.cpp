/*
 * Supplies the Linux forms of the web runtime and its install dialogs. The engine counts as
 * present from the start, so the runtime has nothing to fetch and its two install steps only
 * return an error, while the dialog class passes each request on to the shared dialog functions.
 */
#include "app/web_runtime.h"

#include "app/dialogs.h"

namespace keldaro::app {
namespace {

class LinkedWebRuntime : public WebRuntime {
 public:
  bool isInstalled() override { return true; }
  // Never reached while isInstalled holds; nothing is ever downloaded and run on Linux.
  Result<void> download(DownloadProgress&) override { return fail("下载失败: WebKitGTK 由系统包管理器提供"); }
  Result<void> install() override { return fail("安装失败: WebKitGTK 由系统包管理器提供"); }
};

class GtkRuntimeInstallUi : public RuntimeInstallUi {
 public:
  bool askInstall() override {
    return askYesNo("缺少运行环境",
                    "Keldaro 需要 Microsoft Edge WebView2 运行时来显示界面。\n\n系统未检测到该组件，是否立即自动下载并安装？\n"
                    "(下载过程可能需要几分钟，请耐心等待)");
  }
  void showError(const std::string& text) override { showErrorBox("错误", text); }
  void runWithProgress(const std::function<void(ProgressView&)>& work) override {
    // The qualifier is needed: the bare name would find this one-argument member instead of the
    // three-argument function.
    app::runWithProgress("Keldaro - 安装环境", "正在下载 WebView2 Runtime...", work);
  }
};

}  // namespace

std::unique_ptr<WebRuntime> makeLinkedWebRuntime() { return std::make_unique<LinkedWebRuntime>(); }

std::unique_ptr<RuntimeInstallUi> makeGtkRuntimeInstallUi() { return std::make_unique<GtkRuntimeInstallUi>(); }

}  // namespace keldaro::app

/*
 * Serves the program's own update: it reports the version, checks for a newer one, downloads and
 * unpacks it, and launches the installer. Answers go out as HTTP 200, with code 0 for success and
 * -1 for failure. Download and install each claim the updater through begin() and answer busy if
 * they get no claim; reading the status takes none. After a successful install the claim is handed
 * over and the process exit is scheduled.
 */
#include "handlers/update.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "update/check.h"
#include "update/launch.h"
#include "update/platform.h"

namespace keldaro::handlers {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kVersion[] = KELDARO_VERSION;
// The pause between the install answer and the exit gives the answer time to reach the client.
constexpr std::chrono::milliseconds kExitDelay{500};
constexpr char kBusy[] = "已有更新任务正在进行，请稍后再试";

void answerFailure(http::Context& ctx, const std::string& message) { ctx.json(200, Json{{"code", -1}, {"msg", message}}); }
void answerMessage(http::Context& ctx, const std::string& message) { ctx.json(200, Json{{"code", 0}, {"msg", message}}); }

// download_url goes out empty in each case; DownloadUpdate takes its address from the
// configuration, not from the client.
Json latest(const std::string& version, const std::string& notes, const std::string& published) {
  return Json{{"version", version}, {"download_url", ""}, {"release_notes", notes}, {"published_at", published}};
}

// Returns a copy made inside the read callback, so that callers can use it during slow network
// work after read has returned. Null means that there is no update section.
std::shared_ptr<config::UpdateConfig> updateSection(const config::ConfigService& appConfig) {
  std::shared_ptr<config::UpdateConfig> section;
  appConfig.read([&](const config::Config& cfg) {
    if (cfg.update) section = std::make_shared<config::UpdateConfig>(*cfg.update);
  });
  return section;
}

}  // namespace

void GetCurrentVersion(http::Context& ctx) {
  ctx.json(200, Json{{"code", 0}, {"data", {{"version", kVersion}, {"os", update::kPlatformOs}, {"arch", update::kPlatformArch}}}});
}

void CheckUpdate(http::Context& ctx, const config::ConfigService& appConfig) {
  auto section = updateSection(appConfig);
  // The null test must come first, as the others dereference the section. All three cases answer
  // code 0 with hasUpdate false, so an unset check is not shown as an error.
  if (!section || !section->enabled || section->checkUrl.empty()) {
    spdlog::info("[Update] 更新检查未启用或配置缺失: cfg={} update={}", true, section != nullptr);
    ctx.json(200, Json{{"code", 0}, {"data", {{"hasUpdate", false}, {"current", kVersion}, {"latest", latest("", "", "")}}}});
    return;
  }
  // Zero and negative values become 10 seconds; 30 stays 30.
  std::chrono::seconds timeout(section->timeout < 1 ? 10 : section->timeout);
  auto checked = update::checkForUpdate(section->checkUrl, kVersion, timeout);
  if (!checked) return answerFailure(ctx, checked.error().message());
  const update::VersionInfo& v = checked->latest;
  spdlog::info("[Update] current={} latest={} hasUpdate={}", kVersion, v.version, checked->hasUpdate);
  ctx.json(200, Json{{"code", 0},
                     {"data", {{"hasUpdate", checked->hasUpdate}, {"current", kVersion}, {"latest", latest(v.version, v.releaseNotes, v.publishedAt)}}}});
}

void GetUpdateStatus(http::Context& ctx, UpdateServices& services) {
  update::Status status = services.updater.Status();
  ctx.json(200, Json{{"code", 0}, {"data", {{"stage", status.stage}, {"progress", status.progress}, {"message", status.message}}}});
}

void DownloadUpdate(http::Context& ctx, UpdateServices& services) {
  auto section = updateSection(services.appConfig);
  if (!section || section->downloadUrl.empty()) return answerFailure(ctx, "未配置下载接口地址");
  std::string failure;
  {
    auto work = services.updater.begin();
    if (!work) return answerFailure(ctx, kBusy);
    // Extract runs only if Download succeeded. Failures are stored, not answered, because the
    // claim is still held in this block.
    if (auto r = services.updater.Download(*work, section->downloadUrl); !r) {
      failure = "下载失败: " + r.error().message();
    } else if (auto e = services.updater.Extract(*work); !e) {
      failure = "解压失败: " + e.error().message();
    }
  }
  // Answered only once the work is released: a client that tries again on the answer must not
  // be told that its own finished attempt is still running.
  if (!failure.empty()) return answerFailure(ctx, failure);
  answerMessage(ctx, "下载并解压成功");
}

void InstallUpdate(http::Context& ctx, UpdateServices& services) {
  pid_t child = 0;
  std::string failure;
  {
    auto work = services.updater.begin();
    if (!work) return answerFailure(ctx, kBusy);
    // Each step needs the one before it: the prepared command starts the installer, and only a
    // started installer gets the hand-over. On failure the claim ends with this block.
    auto command = services.updater.PrepareInstall(*work);
    if (!command) {
      failure = "准备安装失败: " + command.error().message();
    } else if (auto started = update::startInstaller(*command); !started) {
      failure = "启动更新程序失败: " + started.error().message();
    } else {
      child = *started;
      // The updater now owns the installation: no second one may start before we exit.
      services.updater.handOver(std::move(*work));
    }
  }
  if (!failure.empty()) return answerFailure(ctx, failure);
  spdlog::info("[Update] 已启动更新程序: pid={}", child);
  answerMessage(ctx, "更新程序已启动，应用即将重启");
  // Scheduled after the answer, so the delay starts from there. A failure can only be logged,
  // since the client has already been told that the installer started.
  if (auto r = services.exit.schedule(kExitDelay, child); !r) {
    spdlog::error("[Update] 无法安排退出: {}", r.error().message());
  }
}

}  // namespace keldaro::handlers

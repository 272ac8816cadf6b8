#include "handlers/update.h"

#include <mutex>
#include <shared_mutex>

namespace keldaro::handlers {
namespace {
std::shared_mutex appVersionMu;
std::string appVersion;  // guarded by appVersionMu
}  // namespace

void SetAppVersion(const std::string& version) {
  std::unique_lock lock(appVersionMu);
  appVersion = version;
}

std::string getAppVersion() {
  std::shared_lock lock(appVersionMu);
  return appVersion;
}

}  // namespace keldaro::handlers

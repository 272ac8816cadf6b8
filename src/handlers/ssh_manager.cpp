/*
 * Keeps the shared SSH manager behind a mutex; callers get their own shared_ptr, so a later
 * replacement does not destroy theirs.
 */
#include "handlers/ssh_manager.h"

#include <mutex>

namespace keldaro::handlers {
namespace {
std::mutex mu;
std::shared_ptr<ssh::SSHManager> manager;
}  // namespace

void SetSSHManager(std::shared_ptr<ssh::SSHManager> m) {
  std::lock_guard lock(mu);
  manager = std::move(m);
}

std::shared_ptr<ssh::SSHManager> sharedSSHManager() {
  std::lock_guard lock(mu);
  return manager;
}

}  // namespace keldaro::handlers

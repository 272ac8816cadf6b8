#pragma once

#include <memory>

#include "ssh/manager.h"

namespace keldaro::handlers {

// The handlers' one reference to the process's SSH manager, set once by the server.
void SetSSHManager(std::shared_ptr<ssh::SSHManager> manager);
std::shared_ptr<ssh::SSHManager> sharedSSHManager();

}  // namespace keldaro::handlers

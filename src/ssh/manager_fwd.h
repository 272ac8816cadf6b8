#pragma once

namespace keldaro::ssh {

class SSHManager;
class SSHClient;

}  // namespace keldaro::ssh

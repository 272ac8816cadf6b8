#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/config.h"
#include "server/server.h"

using namespace keldaro;

int main() {
  spdlog::set_pattern("%Y/%m/%d %H:%M:%S %v");
  // Signals are waited for by one thread; block them before any other thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  auto server = server::Server::New(cfg);
  std::jthread waiter([&](std::stop_token) {
    int sig = 0;
    sigwait(&signals, &sig);
    spdlog::info("[System] received signal {}", sig == SIGINT ? "interrupt" : "terminated");
    (void)server->Close();
  });
  std::string address = fmt::format("{}:{}", cfg->server.host.empty() ? "127.0.0.1" : cfg->server.host, cfg->server.port);
  spdlog::info("[Server] listening on http://{}", address);
  auto r = server->Start(address);
  pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter so it can be joined
  if (!r && !r.error().is(ErrorKind::Closed)) {
    spdlog::error("启动失败: {}", r.error().message());
    return 1;
  }
  return 0;
}

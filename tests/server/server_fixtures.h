#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_service.h"
#include "server/server.h"
#include "support/process.h"

namespace keldaro::server {

// `cfg` as the configuration of a server, saved to "config.yaml" in the working folder.
inline std::shared_ptr<config::ConfigService> configService(config::Config cfg) {
  return std::make_shared<config::ConfigService>(std::move(cfg), "config.yaml");
}

// A Server serving `address` (a free loopback port by default) until destroyed. Its threads live in
// the network namespace of the thread that constructs it.
class RunningServer {
 public:
  explicit RunningServer(config::Config cfg, std::shared_ptr<SessionCloser> sessions = nullptr,
                         std::string address = "127.0.0.1:0")
      : RunningServer(configService(std::move(cfg)), {.sessions = std::move(sessions)}, std::move(address)) {}
  RunningServer(std::shared_ptr<config::ConfigService> config, ServerOptions options,
                std::string address = "127.0.0.1:0")
      : server_(Server::New(std::move(config), std::move(options))) {
    using namespace std::chrono_literals;
    serving_ = std::async(std::launch::async, [this, address] { return server_->Start(address); });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server_->port() == 0 && std::chrono::steady_clock::now() < deadline) {
      if (serving_.wait_for(5ms) == std::future_status::ready) break;
    }
    if (server_->port() == 0) ADD_FAILURE() << "server did not start listening on " << address;
  }
  ~RunningServer() {
    (void)server_->Close();
    serving_.wait();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(server_->port()) + std::string(path);
  }
  uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }
  Result<void> waitServing() { return serving_.get(); }

 private:
  std::unique_ptr<Server> server_;
  std::future<Result<void>> serving_;
};

// Two machines as network namespaces joined by a veth pair: `server` holds kServerIp (and
// kServerLinkLocal on kServerDevice), `client` kClientIp (kClientLinkLocal on kClientDevice), each
// with its own loopback. So a client in `client` is remote to `server`, and a
// client in `server` that dials kServerIp is local there without being on the loopback.
class TwoHosts {
 public:
  static constexpr const char* kServerIp = "10.231.0.1";
  static constexpr const char* kClientIp = "10.231.0.2";
  // Link-local addresses too, whose sockets are bound to their device.
  static constexpr const char* kServerLinkLocal = "fe80::a";
  static constexpr const char* kClientLinkLocal = "fe80::b";
  static constexpr const char* kServerDevice = "vs";
  static constexpr const char* kClientDevice = "vc";

  TwoHosts() {
    if (!server.ok() || !client.ok()) return;
    // Created inside the namespaces, so the names cannot collide with parallel tests.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", server.name(), "link", "add", "vs", "type", "veth", "peer", "name", "vc", "netns", client.name()},
        {"ip", "-n", server.name(), "addr", "add", std::string(kServerIp) + "/24", "dev", "vs"},
        {"ip", "-n", client.name(), "addr", "add", std::string(kClientIp) + "/24", "dev", "vc"},
        // No duplicate detection: a tentative address could not be dialled yet.
        {"ip", "-n", server.name(), "addr", "add", std::string(kServerLinkLocal) + "/64", "dev", "vs", "nodad"},
        {"ip", "-n", client.name(), "addr", "add", std::string(kClientLinkLocal) + "/64", "dev", "vc", "nodad"},
        {"ip", "-n", server.name(), "link", "set", "vs", "up"},
        {"ip", "-n", client.name(), "link", "set", "vc", "up"},
    };
    for (const auto& step : steps) {
      if (test::runCommand(step) != 0) {
        ADD_FAILURE() << "cannot join the namespaces: " << testing::PrintToString(step);
        return;
      }
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }

  test::NetNamespace server;
  test::NetNamespace client;

 private:
  bool ok_ = false;
};

}  // namespace keldaro::server

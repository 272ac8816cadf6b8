#pragma once

#include <chrono>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "config/config.h"
#include "config/config_service.h"
#include "server/server.h"
#include "utils/result.h"

namespace keldaro::test {

// The whole API server on a free loopback port, serving until destroyed: for programs that are no
// test (the benches), so a failure to come up is a Result rather than a test failure. Saved
// settings go to "config.yaml" in the working folder.
class ApiServer {
 public:
  static Result<std::unique_ptr<ApiServer>> start(std::shared_ptr<config::Config> config) {
    std::unique_ptr<ApiServer> api(new ApiServer);
    api->server_ = server::Server::New(std::make_shared<config::ConfigService>(*config, "config.yaml"));
    api->serving_ = std::async(std::launch::async, [s = api->server_.get()] { return s->Start("127.0.0.1:0"); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (api->server_->port() == 0) {
      if (api->serving_.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) {
        auto r = api->serving_.get();
        return fail(r ? Error("the API server stopped before listening") : std::move(r.error()));
      }
      if (std::chrono::steady_clock::now() >= deadline) return fail("the API server did not start listening within 10 s");
    }
    return api;
  }
  ~ApiServer() {
    if (!serving_.valid()) return;
    if (auto r = server_->Close(); !r) fmt::print(stderr, "closing the API server: {}\n", r.error().message());
    serving_.wait();
  }
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;
  server::Server& server() { return *server_; }

 private:
  ApiServer() = default;
  std::unique_ptr<server::Server> server_;
  std::future<Result<void>> serving_;
};

}  // namespace keldaro::test

#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/config_service.h"
#include "server/server.h"
#include "support/http_client.h"

namespace keldaro::test {

// The whole API server on a free loopback port with `config` (its API token included; saved
// settings go to "config.yaml" in the working folder), serving until destroyed. Fails the test
// when it does not come up.
//
// Example:
//   auto cfg = std::make_shared<config::Config>(config::defaultConfig());
//   cfg->auth.apiToken = "t";
//   RunningApi api(cfg);
//   auto answer = api.call("GET", "/api/v1/ssh/sessions");
class RunningApi {
 public:
  explicit RunningApi(std::shared_ptr<config::Config> config);
  ~RunningApi();
  RunningApi(const RunningApi&) = delete;
  RunningApi& operator=(const RunningApi&) = delete;

  server::Server& server() { return *server_; }
  uint16_t port() const { return server_->port(); }
  std::string url(const std::string& path) const;
  // With the configured token as a bearer token, plus `headers`.
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  std::shared_ptr<config::Config> config_;
  std::unique_ptr<server::Server> server_;
  std::future<Result<void>> serving_;
};

}  // namespace keldaro::test

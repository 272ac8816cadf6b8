/*
 * Runs the API server on a background thread for a test's lifetime and sends it requests carrying
 * the configured token.
 */
#include "support/running_api.h"

#include <gtest/gtest.h>

#include "support/wait.h"

namespace keldaro::test {

RunningApi::RunningApi(std::shared_ptr<config::Config> config)
    : config_(std::move(config)),
      server_(server::Server::New(std::make_shared<config::ConfigService>(*config_, "config.yaml"))) {
  serving_ = std::async(std::launch::async, [this] { return server_->Start("127.0.0.1:0"); });
  // Port 0 lets the system choose, so a nonzero port signals startup; a timeout is non-fatal and
  // construction still completes.
  if (!waitUntil([&] { return server_->port() != 0; })) ADD_FAILURE() << "RunningApi: the server did not start";
}

RunningApi::~RunningApi() {
  // Close comes before the wait, which lasts until Start returns on the other thread.
  EXPECT_TRUE(server_->Close());
  serving_.wait();
}

std::string RunningApi::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
}

HttpResponse RunningApi::call(const std::string& method, const std::string& path, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> headers) {
  // Appended after the caller's headers, replacing none of them.
  headers.emplace_back("Authorization", "Bearer " + config_->auth.apiToken);
  return fetch({.method = method, .url = url(path), .headers = std::move(headers), .body = body});
}

}  // namespace keldaro::test

#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/account_files.h"
#include "support/http_client.h"
#include "support/running_api.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace keldaro::server {

constexpr char kToken[] = "file-route-token";

// The whole server on a free port with a real sshd beside it and one session open on it.
class FileRoutes : public ::testing::Test, protected test::AccountFiles {
 protected:
  void SetUp() override {
    sshd_ = test::SshServer::start(sshdOptions_);
    ASSERT_TRUE(sshd_);
    use(sshd_->homeDir(), sshd_->user());
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->auth.apiToken = kToken;
    cfg->ssh.keepAlive = false;
    api_ = std::make_unique<test::RunningApi>(cfg);
  }
  // Through the manager: the file routes need a session, not a connection history.
  void connect() {
    auto client = api_->server().sshManager()->Connect(sshd_->host(), sshd_->port(), sshd_->user(), sshd_->password(), "", "",
                                              "", "");
    ASSERT_TRUE(client) << client.error().message();
    session_ = (*client)->ID;
  }
  test::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return test::fetch({.method = method,
                        .url = api_->url(path),
                        .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                        .body = body});
  }
  nlohmann::json callJson(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = call(method, path, body);
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  // A GET of `route` for this session and `path`.
  test::HttpResponse get(const std::string& route, const std::string& path) {
    return call("GET", route + "?sessionId=" + session_ + "&path=" + test::percentEncoded(path));
  }
  nlohmann::json post(const std::string& route, nlohmann::json body) {
    body["sessionId"] = session_;
    return callJson("POST", route, body.dump());
  }


  test::TempDir dir_;
  test::ScopedChdir chdir_{dir_.path()};
  test::SshServer::Options sshdOptions_;  // a derived fixture may change them before SetUp
  std::unique_ptr<test::SshServer> sshd_;
  std::unique_ptr<test::RunningApi> api_;
  std::string session_;
};

}  // namespace keldaro::server

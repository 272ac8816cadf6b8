#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "http/router.h"

namespace keldaro::test {

// An in-process HTTP server on 127.0.0.1 with a free port, serving `router` until destroyed.
// Fails the current test (ADD_FAILURE) when it cannot listen.
class TestServer {
 public:
  explicit TestServer(std::function<void(http::Router&)> setup);
  ~TestServer();
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string url(std::string_view path) const;
  http::Router& router() { return *router_; }
  http::HttpServer& server() { return *server_; }

 private:
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread serving_;
  uint16_t port_ = 0;
};

}  // namespace keldaro::test

/*
 * Runs an HTTP server inside the test process: the constructor fills the routes, binds a free port
 * and starts a serving thread, which the destructor ends by closing the server before joining.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

namespace keldaro::test {

TestServer::TestServer(std::function<void(http::Router&)> setup) : router_(std::make_unique<http::Router>()) {
  setup(*router_);
  server_ = std::make_unique<http::HttpServer>([r = router_.get()](http::Context& ctx) { r->serve(ctx); });
  auto listening = server_->listen("127.0.0.1:0");
  if (!listening) {
    ADD_FAILURE() << "test server cannot listen: " << listening.error().message();
    // serving_ stays unstarted and port_ 0 here, hence the joinable() check in the destructor.
    return;
  }
  port_ = server_->port();
  serving_ = std::thread([s = server_.get()] { (void)s->serve(); });
}

TestServer::~TestServer() {
  server_->close();
  if (serving_.joinable()) serving_.join();
  server_.reset();
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace keldaro::test

#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/context.h"
#include "support/test_server.h"

namespace keldaro::test {

// The update service on loopback: answers each path as set, and remembers every request.
class FakeUpdateService {
 public:
  struct Answer {
    int status = 200;
    std::string contentType = "application/octet-stream";
    std::string body;
    bool announceLength = true;  // false: chunked, no Content-Length
    std::chrono::milliseconds pause{0};  // between the body's 64 KiB pieces (chunked only)
  };

  FakeUpdateService()
      : server_([this](http::Router& r) {
          r.handle("GET", "/*path", {[this](http::Context& ctx) { serve(ctx); }});
        }) {}

  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  // "http://127.0.0.1:<port>" + path
  std::string url(const std::string& path) const { return server_.url(path); }
  uint16_t port() const { return server_.port(); }
  // The targets (path and query) asked for so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve(http::Context& ctx) {
    Answer answer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(ctx.request().target);
      auto it = answers_.find(ctx.request().path);
      if (it == answers_.end()) return ctx.string(404, "no such answer");
      answer = it->second;
    }
    if (answer.announceLength) return ctx.data(answer.status, answer.contentType, answer.body);
    ctx.setStatus(answer.status);
    ctx.responseHeaders().set("Content-Type", answer.contentType);
    // Pieces, so the client sees the body arrive in several reads.
    for (size_t at = 0; at < answer.body.size(); at += 64 * 1024) {
      if (at > 0 && answer.pause.count() > 0) std::this_thread::sleep_for(answer.pause);
      if (!ctx.write(std::string_view(answer.body).substr(at, 64 * 1024))) return;
    }
    (void)ctx.writeHead();
  }

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  TestServer server_;  // last: stops serving before the table goes
};

}  // namespace keldaro::test

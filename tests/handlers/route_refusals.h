#pragma once

#include <initializer_list>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace keldaro::server {

// One request and the refusal it must get: {"success": false, "message": message}.
struct RouteRefusal {
  const char* method;
  const char* path;
  const char* body;
  const char* message;
};

// Sends each case through `call(method, path, body)`, which answers a test::HttpResponse, and
// checks the status and the whole answer.
template <class Call>
void expectRefusals(Call&& call, long status, std::initializer_list<RouteRefusal> cases) {
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false),
              (nlohmann::json{{"success", false}, {"message", c.message}}))
        << c.method << " " << c.path << " " << c.body;
  }
}

}  // namespace keldaro::server

// An agent's command round trip: `tools/call ssh_exec` of `true` through the official MCP client
// against POST /api/v1/ssh/execute of the same command on the same session, both timed inside one
// Node.js client process and alternated in rounds, so a change in the machine's load falls on
// both alike. Target: the MCP round trip within 1.5x of the route's (medians).
// Knobs (environment): BENCH_MCP_ROUNDS (default 10), BENCH_MCP_CALLS (per side and round, 100).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "support/api_server.h"
#include "../stats.h"
#include "support/http_client.h"
#include "support/mcp_sdk_client.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace keldaro::bench {
namespace {

using nlohmann::json;

constexpr char kToken[] = "bench-token";

// Appends the reply's round trips (ns) to `ms` in milliseconds; false on a failed reply.
bool collect(const json& reply, std::vector<double>& ms, const char* what) {
  if (!reply.contains("ns")) {
    fmt::print(stderr, "{}: {}\n", what, reply.dump());
    return false;
  }
  for (const auto& ns : reply["ns"]) ms.push_back(ns.get<double>() / 1e6);
  return true;
}

int run() {
  const int rounds = envCount("BENCH_MCP_ROUNDS", 10);
  const int calls = envCount("BENCH_MCP_CALLS", 100);
  spdlog::set_level(spdlog::level::warn);  // no request log lines on the bench's output
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  auto sshd = test::SshServer::start();
  if (!sshd) return 1;
  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  cfg->auth.apiToken = kToken;
  cfg->ssh.keepAlive = false;
  auto api = test::ApiServer::start(cfg);
  if (!api) {
    fmt::print(stderr, "{}\n", api.error().message());
    return 1;
  }
  const std::string base = fmt::format("http://127.0.0.1:{}", (*api)->server().port());
  auto connected = test::fetch({.method = "POST",
                                .url = base + "/api/v1/ssh/connect",
                                .headers = {{"Authorization", std::string("Bearer ") + kToken},
                                            {"Content-Type", "application/json"}},
                                .body = json{{"host", sshd->host()},
                                             {"port", sshd->port()},
                                             {"username", sshd->user()},
                                             {"password", sshd->password()}}
                                            .dump()});
  json answer = json::parse(connected.body, nullptr, false);
  if (answer.is_discarded() || answer.value("success", false) != true) {
    fmt::print(stderr, "connect: {} {}\n", connected.status, connected.body);
    return 1;
  }
  const std::string session = answer["data"]["sessionId"];

  test::McpSdkClient agent(base + "/mcp");
  if (!agent.problem().empty()) {
    fmt::print(stderr, "{}\n", agent.problem());
    return 1;
  }
  if (json hello = agent.connect(); !hello.value("ok", false)) {
    fmt::print(stderr, "MCP connect: {}\n", hello.dump());
    return 1;
  }
  const json mcpCall = {{"op", "repeat"},
                        {"name", "ssh_exec"},
                        {"arguments", {{"sessionId", session}, {"command", "true"}}},
                        {"count", calls}};
  const json routeCall = {{"op", "repeatPost"},
                          {"url", base + "/api/v1/ssh/execute"},
                          {"headers", {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}}},
                          {"body", json{{"sessionId", session}, {"command", "true"}}.dump()},
                          {"count", calls}};
  std::vector<double> mcp, route;
  // One untimed round each warms the connections, the channel path and the JIT.
  std::vector<double> warm;
  if (!collect(agent.request(mcpCall), warm, "MCP warm-up") || !collect(agent.request(routeCall), warm, "route warm-up")) {
    return 1;
  }
  for (int r = 0; r < rounds; ++r) {
    if (!collect(agent.request(mcpCall), mcp, "MCP") || !collect(agent.request(routeCall), route, "route")) return 1;
  }
  (void)agent.close();
  std::ranges::sort(mcp);
  std::ranges::sort(route);
  const double ratio = percentile(mcp, 0.5) / percentile(route, 0.5);
  fmt::print("{} calls each, {} rounds alternating, one Node.js client, one session on loopback sshd\n",
             mcp.size(), rounds);
  fmt::print("  MCP tools/call ssh_exec true        median {:.3f} ms  p90 {:.3f} ms\n", percentile(mcp, 0.5),
             percentile(mcp, 0.9));
  fmt::print("  POST /api/v1/ssh/execute true       median {:.3f} ms  p90 {:.3f} ms\n", percentile(route, 0.5),
             percentile(route, 0.9));
  fmt::print("  ratio (medians) {:.2f}x  target <= 1.5x: {}\n", ratio, ratio <= 1.5 ? "met" : "NOT MET");
  return 0;
}

}  // namespace
}  // namespace keldaro::bench

int main() { return keldaro::bench::run(); }

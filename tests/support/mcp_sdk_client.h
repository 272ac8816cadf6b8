#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/line_process.h"

namespace keldaro::test {

// The official MCP client (tests/mcp/client.mjs over the SDK that scripts/deps.sh installs),
// connected to the endpoint at `url` by connect(). problem() tells when Node.js or the SDK is
// missing, which a test must fail on: the endpoint is never left untested.
//
// Example:
//   McpSdkClient agent(api.url("/mcp"));
//   ASSERT_EQ(agent.problem(), "");
//   ASSERT_TRUE(agent.connect().contains("sessionId"));
//   auto r = agent.callText("ssh_exec", {{"sessionId", id}, {"command", "true"}});
class McpSdkClient {
 public:
  struct ToolText {
    std::string text;
    bool isError = false;
  };

  explicit McpSdkClient(const std::string& url) : node_({"node", KELDARO_MCP_CLIENT, url}) {
    std::filesystem::path sdk = std::filesystem::path(KELDARO_MCP_CLIENT).parent_path() / "node_modules" /
                                "@modelcontextprotocol" / "sdk";
    if (!std::filesystem::exists(sdk)) problem_ = "no MCP client SDK in " + sdk.string() + ": run scripts/deps.sh";
    if (!node_.started()) problem_ = "node did not start";
  }

  // Why the client cannot work, or "".
  const std::string& problem() const { return problem_; }

  // One driver command and its reply; {"error": ...} when it failed or did not answer in `limit`.
  nlohmann::json request(const nlohmann::json& command, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (!node_.send(command.dump())) return {{"error", "client gone: " + node_.err()}};
    auto line = node_.readLine(limit);
    if (!line) return {{"error", "no answer from the client: " + node_.err()}};
    auto reply = nlohmann::json::parse(*line, nullptr, false);
    if (reply.is_discarded()) return {{"error", "not JSON: " + *line}};
    return reply;
  }
  nlohmann::json connect() { return request({{"op", "connect"}}); }
  nlohmann::json listTools() { return request({{"op", "list"}}); }
  nlohmann::json call(const std::string& name, const nlohmann::json& arguments) {
    return request({{"op", "call"}, {"name", name}, {"arguments", arguments}});
  }
  // The one text of a tool result; a reply of another shape comes back as an error text
  // beginning "unexpected reply: ".
  ToolText callText(const std::string& name, const nlohmann::json& arguments) {
    nlohmann::json r = call(name, arguments);
    if (!r.contains("content") || r["content"].size() != 1 || r["content"][0]["type"] != "text") {
      return {"unexpected reply: " + r.dump(), true};
    }
    return {r["content"][0]["text"].get<std::string>(), r.value("isError", false)};
  }
  nlohmann::json close() { return request({{"op", "close"}}); }

 private:
  LineProcess node_;
  std::string problem_;
};

}  // namespace keldaro::test

/*
 * Sorts posted JSON-RPC messages and produces the answers of the agent endpoint as JSON text. A
 * body first goes through classify(), which decides what it is without running anything; a Request
 * is then given to McpServer::answer(), which picks the method and, for a tool call, runs the
 * tool's handler. Protocol mistakes become JSON-RPC errors, while a tool's own failure stays an
 * ordinary result marked with isError.
 */
#include "mcp/protocol.h"

#include <array>
#include <exception>

#include <spdlog/spdlog.h>

#include "utils/json_text.h"

namespace keldaro::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Keep the newest first: negotiation offers the front entry to a client that asks for an
// unsupported revision.
constexpr std::array<std::string_view, 4> kVersions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// What a client that names no revision gets: the first one with the streamable-HTTP transport.
constexpr std::string_view kUnnamedVersion = "2025-03-26";

// An id as the answer repeats it: a string or a number, of the type it came as.
ordered_json idValue(const json& id) {
  // Unsigned is tested before integer because is_number_integer() is true for unsigned values too:
  // an id of 18446744073709551615 would otherwise come back as -1.
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return id.get<uint64_t>();
  if (id.is_number_integer()) return id.get<int64_t>();
  if (id.is_number_float()) return id.get<double>();
  return nullptr;
}

bool isValidId(const json& id) { return id.is_string() || id.is_number(); }

std::string encode(const ordered_json& message) {
  auto text = utils::encodeJson(message);
  if (text) return std::move(*text);
  // Only a float id of NaN could get here, and JSON cannot carry one: answer without the id.
  return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}})";
}

std::string resultResponse(const json& id, ordered_json result) {
  return encode({{"jsonrpc", "2.0"}, {"id", idValue(id)}, {"result", std::move(result)}});
}

ordered_json initializeResult(const json& params) {
  const json* requested = nullptr;
  // The parameters may also be an array, which has no named members; the version then counts as
  // not named.
  if (params.is_object()) {
    if (auto it = params.find("protocolVersion"); it != params.end()) requested = &*it;
  }
  return {{"protocolVersion", negotiateProtocolVersion(requested)},
          {"capabilities", {{"tools", {{"listChanged", true}}}}},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

}  // namespace

std::span<const std::string_view> supportedProtocolVersions() { return kVersions; }

bool isSupportedProtocolVersion(std::string_view version) {
  return std::ranges::find(kVersions, version) != kVersions.end();
}

std::string_view negotiateProtocolVersion(const json* requested) {
  // The result may point into `requested`, so that JSON must outlive it. Asking for "2025-06-18"
  // gives the same back, while "2030-01-01" gives "2025-11-25".
  if (requested == nullptr || !requested->is_string()) return kUnnamedVersion;
  const std::string& asked = requested->get_ref<const std::string&>();
  return isSupportedProtocolVersion(asked) ? std::string_view(asked) : kVersions.front();
}

Incoming classify(std::string_view body) {
  Incoming in;
  json message = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) {
    in.reason = "Parse error";
    return in;
  }
  if (message.is_array()) {
    in.kind = Incoming::Kind::Batch;
    in.reason = "Invalid Request: batches are not supported";
    return in;
  }
  // From here each early return means InvalidRequest; the kind and reason change only once the
  // checks have passed.
  in.kind = Incoming::Kind::InvalidRequest;
  in.reason = "Invalid Request";
  if (!message.is_object()) return in;
  auto id = message.find("id");
  bool hasId = id != message.end();
  // Stored before the other checks so that a rejection can name it: {"id":7} is an InvalidRequest
  // with id 7.
  if (hasId && isValidId(*id)) in.id = *id;
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return in;
  if (hasId && !isValidId(*id)) return in;  // null, objects, arrays, booleans

  auto method = message.find("method");
  if (method == message.end()) {
    bool answers = message.contains("result") || message.contains("error");
    // Without a method, only an id together with a result or an error makes a Response.
    if (!hasId || !answers) return in;
    in.kind = Incoming::Kind::Response;
    return in;
  }
  if (!method->is_string()) return in;
  if (auto params = message.find("params"); params != message.end() && !params->is_object() && !params->is_array()) {
    return in;
  }
  in.method = method->get<std::string>();
  in.kind = hasId ? Incoming::Kind::Request : Incoming::Kind::Notification;
  in.reason.clear();
  // Moved last, because the iterators used above point into the message.
  in.message = std::move(message);
  return in;
}

std::string errorResponse(const json& id, int code, std::string_view message) {
  return encode({{"jsonrpc", "2.0"}, {"id", idValue(id)}, {"error", {{"code", code}, {"message", message}}}});
}

// The list is built from tools_, as the parameter has already been moved from.
McpServer::McpServer(ToolTable tools) : tools_(std::move(tools)), toolList_(nlohmann::ordered_json::array()) {
  for (const Tool* tool : tools_.sortedByName()) toolList_.push_back(declaration(*tool));
}

std::string McpServer::answer(const Incoming& request) const {
  // Static, so the reference below stays valid when the request has no parameters.
  static const json kNoParams = json::object();
  auto it = request.message.find("params");
  const json& params = it == request.message.end() ? kNoParams : *it;

  if (request.method == "initialize") return resultResponse(request.id, initializeResult(params));
  if (request.method == "ping") return resultResponse(request.id, ordered_json::object());
  if (request.method == "tools/list") return resultResponse(request.id, {{"tools", toolList_}});
  if (request.method == "tools/call") {
    int code = 0;
    std::string message;
    ordered_json result = callTool(params, code, message);
    // The code stays 0 unless callTool() rejects the call, and no JSON-RPC error here uses 0.
    if (code != 0) return errorResponse(request.id, code, message);
    return resultResponse(request.id, std::move(result));
  }
  return errorResponse(request.id, kMethodNotFound, "Method not found: " + request.method);
}

ordered_json McpServer::callTool(const json& params, int& errorCode, std::string& errorMessage) const {
  // classify() lets arrays through as parameters, so the object check comes before the lookup by
  // name.
  auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    errorCode = kInvalidParams;
    errorMessage = "Invalid params: a tool name is required";
    return nullptr;
  }
  const Tool* tool = tools_.find(name->get_ref<const std::string&>());
  if (tool == nullptr) {
    errorCode = kInvalidParams;
    errorMessage = "Unknown tool: " + name->get<std::string>();
    return nullptr;
  }
  // A null value stands for absent arguments; being static, it outlives args.
  static const json kNoArguments;
  auto arguments = params.find("arguments");
  ToolArgs args(arguments == params.end() ? kNoArguments : *arguments);
  ToolResult result;
  try {
    result = tool->handler(args);
  } catch (const std::exception& e) {
    // A tool bug must not take the request down; the agent sees what broke.
    spdlog::error("[MCP] tool {} failed: {}", tool->name, e.what());
    result = toolError(std::string("internal error: ") + e.what());
  }
  ordered_json answer{{"content", ordered_json::array({{{"type", "text"}, {"text", std::move(result.text)}}})}};
  // The member is left out on success rather than sent as false.
  if (result.isError) answer["isError"] = true;
  return answer;
}

}  // namespace keldaro::mcp

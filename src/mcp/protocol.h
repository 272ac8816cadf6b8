#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/tool.h"

// The JSON-RPC side of the agent endpoint: what one posted message is, and the answers of the
// server's methods (initialize, ping, tools/list, tools/call). No HTTP here.

namespace keldaro::mcp {

inline constexpr char kServerName[] = "Keldaro MCP Server";
inline constexpr char kServerVersion[] = "1.0.0";

// The standard JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// The protocol revisions the server speaks, newest first.
std::span<const std::string_view> supportedProtocolVersions();
bool isSupportedProtocolVersion(std::string_view version);
// The revision the server answers an initialize request with: the one asked for when it is
// supported, the newest when another is asked for, and the first streamable one when none is named
// (`requested` null or not a string).
std::string_view negotiateProtocolVersion(const nlohmann::json* requested);

// One posted body, sorted out before anything runs.
struct Incoming {
  enum class Kind {
    ParseError,      // not JSON
    InvalidRequest,  // JSON, but no JSON-RPC 2.0 message
    Batch,           // an array of messages: not served
    Request,         // a method call with an id: answered
    Notification,    // a method call without an id: accepted, not answered
    Response,        // a client's answer to a server request: accepted, ignored
  };
  Kind kind = Kind::ParseError;
  nlohmann::json message;  // the whole message (Request, Notification)
  nlohmann::json id;       // the request's id when it could be read, else null
  std::string method;
  std::string reason;  // why it is no message (ParseError, InvalidRequest)

  bool isInitialize() const { return kind == Kind::Request && method == "initialize"; }
};

Incoming classify(std::string_view body);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}} as JSON text.
std::string errorResponse(const nlohmann::json& id, int code, std::string_view message);

// The server: its identity, its capabilities (tools only, the list-changed notice advertised)
// and its fixed tool table. Every method may run on many threads at once; the server holds no
// state but the table.
class McpServer {
 public:
  explicit McpServer(ToolTable tools);

  // The answer to `request` (Kind::Request) as JSON text: a result, or a JSON-RPC error for an
  // unknown method, bad parameters or an unknown tool. A tool's own failure is a result with
  // isError set, never an error.
  std::string answer(const Incoming& request) const;

  const ToolTable& tools() const { return tools_; }

 private:
  nlohmann::ordered_json callTool(const nlohmann::json& params, int& errorCode, std::string& errorMessage) const;

  ToolTable tools_;
  // The tools/list result, built once: the table never changes.
  nlohmann::ordered_json toolList_;
};

}  // namespace keldaro::mcp

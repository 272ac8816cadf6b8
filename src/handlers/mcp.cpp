#include "handlers/mcp.h"

#include <chrono>
#include <string>
#include <string_view>

#include "http/content.h"
#include "http/headers.h"
#include "middleware/origin.h"
#include "mcp/protocol.h"
#include "utils/ascii_space.h"
#include "utils/random_id.h"

namespace keldaro::handlers {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
constexpr std::string_view kSessionPrefix = "mcp-session-";
// A message may carry a whole file for sftp_write, escaped.
constexpr std::size_t kMessageLimit = std::size_t{64} << 20;
// How often an open event stream looks whether the server is closing it.
constexpr auto kStreamCheck = 200ms;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "mcp-session-" and a UUID in its 36-character form (8-4-4-4-12 hex digits).
bool isSessionId(std::string_view id) {
  if (!id.starts_with(kSessionPrefix)) return false;
  std::string_view uuid = id.substr(kSessionPrefix.size());
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !isHex(uuid[i])) return false;
  }
  return true;
}

// A random (version 4) UUID.
std::string newSessionId() {
  std::string hex = utils::randomHex(16);
  hex[12] = '4';
  hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return std::string(kSessionPrefix) + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

bool isJsonContentType(std::string_view value) {
  std::string_view media = value.substr(0, value.find(';'));
  return http::equalsIgnoreCase(utils::trimAsciiSpace(media), "application/json");
}

void answerJson(http::Context& ctx, int status, const std::string& body) {
  ctx.data(status, "application/json", body);
}

void answerEmpty(http::Context& ctx, int status) {
  ctx.responseHeaders().set("Content-Length", "0");
  ctx.setStatus(status);
  (void)ctx.writeHead();
}

// The session the request names, or empty after answering 404.
std::string requireSession(http::Context& ctx) {
  std::string id(ctx.header(kSessionHeader));
  if (!isSessionId(id)) {
    http::httpError(ctx, "Invalid session ID", 404);
    return {};
  }
  return id;
}

void servePost(http::Context& ctx, mcp::McpService& service) {
  if (!isJsonContentType(ctx.header("Content-Type"))) {
    return http::httpError(ctx, "Invalid content type: must be 'application/json'", 400);
  }
  ctx.setBodyLimit(kMessageLimit);
  auto body = ctx.body().readWhole();
  if (!body) {
    if (!ctx.written()) http::httpError(ctx, "Failed to read request body: " + body.error().message(), 400);
    return;
  }
  mcp::Incoming in = mcp::classify(*body);
  using Kind = mcp::Incoming::Kind;
  if (in.kind == Kind::ParseError) return answerJson(ctx, 400, mcp::errorResponse(nullptr, mcp::kParseError, in.reason));
  if (in.kind == Kind::InvalidRequest || in.kind == Kind::Batch) {
    return answerJson(ctx, 400, mcp::errorResponse(in.id, mcp::kInvalidRequest, in.reason));
  }

  if (in.isInitialize()) {
    ctx.responseHeaders().set(std::string(kSessionHeader), newSessionId());
  } else {
    if (requireSession(ctx).empty()) return;
    // Clients send the revision they settled on; one we never offered is a client of another protocol.
    std::string_view version = ctx.header(kVersionHeader);
    if (!version.empty() && !mcp::isSupportedProtocolVersion(version)) {
      return http::httpError(ctx, "Bad Request: Unsupported protocol version: " + std::string(version), 400);
    }
  }
  if (in.kind != Kind::Request) return answerEmpty(ctx, 202);
  answerJson(ctx, 200, service.server().answer(in));
}

void serveGet(http::Context& ctx, mcp::McpService& service) {
  std::string session = requireSession(ctx);
  if (session.empty()) return;
  auto stream = service.streams().open(session);
  if (!stream) {
    int status = stream.error().is(ErrorKind::TargetExists) ? 409 : 503;
    return http::httpError(ctx, stream.error().message(), status);
  }
  http::Headers& h = ctx.responseHeaders();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  ctx.setStatus(200);
  if (!ctx.writeHead()) return;
  // The server has nothing to send of its own: the stream stays open until the client leaves,
  // the session is deleted or the server closes.
  while (!(*stream)->ended()) {
    if (ctx.waitForClient(kStreamCheck)) break;
  }
}

void serveDelete(http::Context& ctx, mcp::McpService& service) {
  std::string session = requireSession(ctx);
  if (session.empty()) return;
  service.streams().endSession(session);
  answerEmpty(ctx, 200);
}

}  // namespace

void MCPHandler(http::Context& ctx, mcp::McpService& service) {
  // Only this machine's agents: not another machine (even with the API token), not a page of a
  // foreign site that the browser lets post here.
  const http::Request& request = ctx.request();
  bool foreignOrigin = request.headers.has("Origin") && !middleware::isLoopbackOrigin(ctx.header("Origin"));
  if (request.remotePeer || !middleware::isLoopbackPeer(request.remoteIp) || foreignOrigin) {
    return http::httpError(ctx, "Forbidden: MCP serves local clients only", 403);
  }
  std::string_view method = ctx.method();
  if (method == "POST") return servePost(ctx, service);
  if (method == "GET") return serveGet(ctx, service);
  if (method == "DELETE") return serveDelete(ctx, service);
  http::httpError(ctx, "404 page not found", 404);
}

}  // namespace keldaro::handlers

#pragma once

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/body_stream.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/websocket.h"
#include "utils/result.h"

namespace keldaro::http {

class Context;
// The most bytes of a request body read whole (bindJson) unless the route allows more.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{8} << 20;
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

namespace detail {
// The connection side of one exchange: body reads and response writes. Implemented by the server.
class Exchange {
 public:
  virtual ~Exchange() = default;
  [[nodiscard]] virtual Result<std::size_t> readBody(std::span<char> buf) = 0;
  // Queues the status line and `headers`, sent with the first body bytes or by flush(), so a
  // small answer leaves in one packet; `chunked` when the body's length is not known.
  [[nodiscard]] virtual Result<void> writeHead(int status, const Headers& headers, bool chunked) = 0;
  // Sends `data` (a chunk when `chunked`; the last chunk when it is also empty).
  [[nodiscard]] virtual Result<void> writeBody(std::string_view data, bool chunked) = 0;
  // Sends a queued head.
  [[nodiscard]] virtual Result<void> flush() = 0;
  // Performs the upgrade, or writes the refusal; `status` receives the status sent (101 or the
  // refusal's).
  [[nodiscard]] virtual Result<std::shared_ptr<WebSocket>> upgrade(const Request& request,
                                                                   const WebSocketOptions& options,
                                                                   const Headers& responseHeaders,
                                                                   int& status) = 0;
  // True iff the body has been read to its end.
  virtual bool bodyDone() const = 0;
  // Waits up to `limit` for the client to close, fail or send more; false iff it stayed quiet.
  virtual bool waitForClient(std::chrono::milliseconds limit) = 0;
};
}  // namespace detail

// One request as handlers see it: the request, its route parameters, the handler chain, per-request
// values and the answer. Lives on the worker thread that runs the chain; not thread-safe.
class Context {
 public:
  using Params = std::vector<std::pair<std::string, std::string>>;

  Context(const Request& request, detail::Exchange& exchange);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // ---- request ----
  const Request& request() const { return request_; }
  std::string_view method() const { return request_.method; }
  std::string_view path() const { return request_.path; }
  // The matched route's pattern ("/api/v1/files/:id"), "" when no route matched.
  std::string_view fullPath() const { return fullPath_; }
  // The path parameter `name` (":name" or "*name"), "" when absent.
  std::string_view param(std::string_view name) const;
  const Params& params() const { return params_; }
  // The first value of query parameter `name`.
  std::optional<std::string> query(std::string_view name) const;
  std::string queryOr(std::string_view name, std::string_view fallback) const;
  std::vector<std::string> queryAll(std::string_view name) const;
  std::string_view header(std::string_view name) const { return request_.headers.get(name); }
  std::string_view clientIp() const { return request_.remoteIp; }
  // The body as a stream; sends "100 Continue" first when the client asked for it. Reads through
  // read() have no limit (uploads stream through them); readWhole(), which bindJson uses, stops
  // at bodyLimit(): a body declared or found longer is answered 413 {"message":"request body too
  // large"} with the connection closed and the rest left unread, and the read fails.
  BodyStream& body();
  // Sets the cap on a body read whole, for a route whose bodies are larger than the default.
  void setBodyLimit(std::size_t bytes) { bodyLimit_ = bytes; }
  std::size_t bodyLimit() const { return bodyLimit_; }

  // ---- the chain ----
  // Runs the rest of the chain; middleware calls it to act after the handlers.
  void next();
  // Stops the chain after the current handler.
  void abort();
  bool isAborted() const;
  void abortWithStatus(int status);
  void abortWithJson(int status, const nlohmann::ordered_json& value);

  // ---- per-request values and errors ----
  void set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* value(const std::string& key) const;
  void addError(std::string message) { errors_.push_back(std::move(message)); }
  const std::vector<std::string>& errors() const { return errors_; }

  // ---- the answer ----
  int status() const { return status_; }
  // Sets the status of an answer not yet begun; ignored once the head is sent.
  void setStatus(int status);
  Headers& responseHeaders() { return responseHeaders_; }
  // True iff the head has gone out.
  bool written() const { return headSent_; }
  // Bytes of body written so far.
  uint64_t bodySize() const { return bodySize_; }
  // Marks an answer already begun as broken: the connection ends without finishing it (no last
  // chunk), so the client sees a failure rather than a short success. Before the head is sent it
  // does nothing. An exception escaping a handler after the head went out does this itself.
  void failAnswer();
  // True iff failAnswer() took effect.
  bool answerFailed() const { return answerFailed_; }

  // For an answer that stays open (an event stream) once its head is out: waits up to `limit`
  // and tells whether the client went away or sent more (true), so the answer should end, or
  // just listened (false).
  bool waitForClient(std::chrono::milliseconds limit) { return exchange_.waitForClient(limit); }
  // Sends the head now (chunked unless Content-Length is set); a second call does nothing.
  [[nodiscard]] Result<void> writeHead();
  // Sends body bytes, the head first when needed. Nothing is sent for HEAD requests.
  [[nodiscard]] Result<void> write(std::string_view data);

  // Whole answers: set the status and Content-Type and send the body with its length.
  // A value JSON cannot hold (NaN, Inf) sends the status with an empty body and adds the
  // encoding error to errors().
  void json(int status, const nlohmann::ordered_json& value);
  void json(int status, const nlohmann::json& value);
  void string(int status, std::string_view text);  // text/plain; charset=utf-8
  void data(int status, std::string_view contentType, std::string_view body);
  // Location: `location`; a short HTML body for GET and HEAD, as browsers expect.
  void redirect(int status, std::string_view location);
  // Serves a local file with ranges and conditional requests.
  void file(const std::filesystem::path& path);

  // ---- WebSocket ----
  // True iff the request asks for a WebSocket upgrade.
  bool isWebSocketUpgrade() const;
  // Answers the upgrade (or the refusal, with its status) and hands over the socket. The head
  // counts as written either way. When the handler returns, a socket it still holds open is
  // dropped, unless it was handed to an event-driven handler (WebSocket::startAsync), which then
  // owns it.
  [[nodiscard]] Result<std::shared_ptr<WebSocket>> upgradeWebSocket(const WebSocketOptions& options = {});
  bool upgraded() const { return upgraded_; }

  // ---- used by the router and the server ----
  void setRoute(std::string fullPath, Params params, std::shared_ptr<const HandlerChain> chain);
  // Runs the chain from the start.
  void run();
  // Finishes the answer after the chain: sends a head nothing sent, ends a chunked body. Fails,
  // sending nothing more, when the answer was marked failed: the connection must then close.
  [[nodiscard]] Result<void> finish();

 private:
  class Body;

  const Request& request_;
  detail::Exchange& exchange_;
  std::unique_ptr<Body> body_;
  mutable std::vector<QueryParam> query_;
  mutable bool queryParsed_ = false;

  std::string fullPath_;
  Params params_;
  std::shared_ptr<const HandlerChain> chain_;
  std::size_t index_ = 0;
  bool aborted_ = false;

  std::unordered_map<std::string, std::any> values_;
  std::vector<std::string> errors_;

  int status_ = 200;
  Headers responseHeaders_;
  bool headSent_ = false;
  bool chunked_ = false;
  uint64_t bodySize_ = 0;
  bool upgraded_ = false;
  bool answerFailed_ = false;
  std::size_t bodyLimit_ = kDefaultBodyLimit;
  std::shared_ptr<WebSocket> socket_;
  Error writeError_;
  bool writeFailed_ = false;

  const std::vector<QueryParam>& queryParams() const;
  [[nodiscard]] Result<void> startHead();
  [[nodiscard]] Result<std::string> readWholeBody();
  [[nodiscard]] Error refuseLargeBody();
  std::optional<uint64_t> declaredLength() const;
  template <class Json>
  void sendJson(int status, const Json& value);
};

// The text of a status code as HTTP/1.1 answers spell it ("Not Found").
std::string_view statusText(int status);

}  // namespace keldaro::http

/*
 * Carries one request through its handler chain and turns what the handlers write into a single
 * answer on the exchange. setRoute installs the chain, run starts it, next moves it along, and
 * finish completes the answer once the handlers are done. Status and headers stay open to change
 * until startHead sends them and sets headSent_. A failed write to the exchange is kept in
 * writeError_ and returned by later writes. An upgrade hands the connection to a WebSocket, after
 * which finish has nothing to do.
 */
#include "http/context.h"


#include <exception>

#include <nlohmann/json.hpp>

#include "http/content.h"
#include "utils/json_text.h"
#include "http/mime.h"
#include "utils/posix_path.h"
#include "utils/quote.h"

namespace keldaro::http {
namespace {

// 1xx, 204 and 304 answers carry no body.
bool bodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace

// Gives handlers the exchange's body as a BodyStream. Only readWhole() applies bodyLimit_; read()
// passes straight to the exchange.
class Context::Body : public BodyStream {
 public:
  explicit Body(Context& context) : context_(context) {}
  Result<std::size_t> read(std::span<char> buf) override { return context_.exchange_.readBody(buf); }
  Result<std::string> readWhole() override { return context_.readWholeBody(); }

 private:
  Context& context_;
};

// The Body keeps a reference to this Context, so the Context must stay at one address for as long
// as it lives.
Context::Context(const Request& request, detail::Exchange& exchange)
    : request_(request), exchange_(exchange), body_(std::make_unique<Body>(*this)) {}

Context::~Context() {
  // A socket handed to an event-driven handler lives on with it; that handler closes it.
  if (socket_ && !socket_->hasAsyncHandler()) socket_->closeNow();
}

// A missing parameter and one with an empty value both give "".
std::string_view Context::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

const std::vector<QueryParam>& Context::queryParams() const {
  // A separate flag, rather than query_.empty(), keeps a request without parameters from being
  // parsed again on each call.
  if (!queryParsed_) {
    query_ = parseQuery(request_.rawQuery);
    queryParsed_ = true;
  }
  return query_;
}

// The first of several equal names wins: "a=1&a=2" gives "1" here, while queryAll gives both.
std::optional<std::string> Context::query(std::string_view name) const {
  for (const auto& [k, v] : queryParams()) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string Context::queryOr(std::string_view name, std::string_view fallback) const {
  auto v = query(name);
  // The fallback is for an absent name only; a name present with an empty value gives "".
  return v ? *v : std::string(fallback);
}

std::vector<std::string> Context::queryAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : queryParams()) {
    if (k == name) out.push_back(v);
  }
  return out;
}

BodyStream& Context::body() { return *body_; }

Result<std::string> Context::readWholeBody() {
  // A declared length over the cap is refused before a byte is read, or "100 Continue" sent.
  if (request_.contentLength && *request_.contentLength > bodyLimit_) return fail(refuseLargeBody());
  // readAll pulls through read(), not readWhole(), which would come straight back here. The limit
  // counts from the current position, so bytes a handler has already read are not included.
  auto text = readAll(*body_, bodyLimit_);
  if (!text && text.error().code() == 413) return fail(refuseLargeBody());
  return text;
}

Error Context::refuseLargeBody() {
  // Once the head is out the answer can no longer become a 413; the chain is still stopped and the
  // caller still gets the error.
  if (!headSent_) {
    // The rest of the body stays unread, so nothing can follow this answer on the connection.
    responseHeaders_.set("Connection", "close");
    json(413, nlohmann::ordered_json{{"message", "request body too large"}});
  }
  abort();
  return Error("request body too large", ErrorKind::InvalidArgument).withCode(413);
}

void Context::next() {
  // An exception that leaves a handler after the head went out has broken the answer, even when
  // a recovering middleware catches it further up: mark it so the server does not finish it.
  struct FailOnThrow {
    Context& ctx;
    // Compared with the count at entry, because next() may itself run while another exception is
    // unwinding.
    int before = std::uncaught_exceptions();
    ~FailOnThrow() {
      if (std::uncaught_exceptions() > before) ctx.failAnswer();
    }
  };
  while (chain_ && index_ < chain_->size() && !aborted_) {
    // The index moves on before the call, so a handler may call next() itself to run the rest and
    // then do work afterwards. With three handlers, if the first calls next(), the inner loop runs
    // the other two and leaves index_ at 3, so the outer loop ends. A handler that just returns
    // does not stop the chain; only abort() does.
    const Handler& h = (*chain_)[index_++];
    FailOnThrow guard{*this};
    h(*this);
  }
}

void Context::failAnswer() {
  // Before the head is sent a normal error answer is still possible, and an upgraded connection
  // has no answer left to break.
  if (headSent_ && !upgraded_) answerFailed_ = true;
}

void Context::abort() { aborted_ = true; }
bool Context::isAborted() const { return aborted_; }

void Context::abortWithStatus(int status) {
  setStatus(status);
  // Without a length startHead would choose chunked coding for an answer that has no body.
  if (!headSent_ && bodyAllowed(status_) && !responseHeaders_.has("Content-Length")) {
    responseHeaders_.set("Content-Length", "0");
  }
  (void)writeHead();
  abort();
}

void Context::abortWithJson(int status, const nlohmann::ordered_json& value) {
  json(status, value);
  abort();
}

const std::any* Context::value(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Context::setStatus(int status) {
  // After the head is out status_ must go on matching what the client received, since write() and
  // finish() decide from it whether a body is allowed.
  if (!headSent_) status_ = status;
}

Result<void> Context::writeHead() {
  if (auto r = startHead(); !r) return r;
  // startHead returns success at once when the head went out earlier, so a failure kept from an
  // earlier write has to be reported here.
  if (writeFailed_) return fail(writeError_);
  auto r = exchange_.flush();
  if (!r) {
    writeFailed_ = true;
    writeError_ = r.error();
  }
  return r;
}

Result<void> Context::startHead() {
  if (headSent_) return {};
  // Set before the write, so a head that fails to go out is not tried a second time.
  headSent_ = true;
  bool lengthKnown = responseHeaders_.has("Content-Length");
  bool isHead = request_.method == "HEAD";
  if (!bodyAllowed(status_)) {
    responseHeaders_.remove("Transfer-Encoding");
    chunked_ = false;
  } else {
    // A body of unknown length goes out chunked. HEAD is left out because it sends no body, and so
    // needs no closing chunk from finish().
    chunked_ = !lengthKnown && !isHead;
  }
  auto r = exchange_.writeHead(status_, responseHeaders_, chunked_);
  if (!r) {
    writeFailed_ = true;
    writeError_ = r.error();
  }
  return r;
}

Result<void> Context::write(std::string_view data) {
  if (upgraded_) return fail("write on an upgraded connection", ErrorKind::Closed);
  if (!headSent_) {
    if (!responseHeaders_.has("Content-Type") && !data.empty() && bodyAllowed(status_)) {
      responseHeaders_.set("Content-Type", detectContentType(data.substr(0, 512)));
    }
    if (auto r = startHead(); !r) return r;
  }
  if (writeFailed_) return fail(writeError_);
  // Handlers can write for HEAD just as for GET: the head goes out, the bytes are dropped and the
  // write counts as a success.
  if (data.empty() || request_.method == "HEAD" || !bodyAllowed(status_)) return {};
  if (!chunked_) {
    // A piece that would overrun is refused whole. With 10 declared and 8 sent, a 3-byte write
    // sends nothing, and finish() then fails because 8 is not 10.
    if (auto declared = declaredLength(); declared && bodySize_ + data.size() > *declared) {
      return fail("http: wrote more than the declared Content-Length", ErrorKind::InvalidArgument);
    }
  }
  auto r = exchange_.writeBody(data, chunked_);
  if (!r) {
    writeFailed_ = true;
    writeError_ = r.error();
    return r;
  }
  bodySize_ += data.size();
  return {};
}

// Declaring the length up front avoids chunked coding and lets HEAD report the size of the body.
// An empty contentType leaves the type to the caller's header or to sniffing in write(). An empty
// body still sends the head.
void Context::data(int status, std::string_view contentType, std::string_view body) {
  setStatus(status);
  if (!headSent_) {
    if (!contentType.empty()) responseHeaders_.set("Content-Type", contentType);
    if (bodyAllowed(status_)) responseHeaders_.set("Content-Length", std::to_string(body.size()));
  }
  (void)write(body);
}

template <class Json>
void Context::sendJson(int status, const Json& value) {
  // Encoded in full before the answer is touched, so a failure cannot leave half a JSON text
  // behind.
  auto text = utils::encodeJson(value);
  if (!text) {
    // Nothing of the value goes out; the status does, with an empty body.
    setStatus(status);
    if (!headSent_) responseHeaders_.set("Content-Type", "application/json; charset=utf-8");
    addError(text.error().message());
    abort();
    return;
  }
  data(status, "application/json; charset=utf-8", *text);
}

void Context::json(int status, const nlohmann::ordered_json& value) { sendJson(status, value); }
void Context::json(int status, const nlohmann::json& value) { sendJson(status, value); }

void Context::string(int status, std::string_view text) { data(status, "text/plain; charset=utf-8", text); }

void Context::redirect(int status, std::string_view location) {
  std::string url(location);
  // Locations with a scheme or a leading "//" are sent unchanged; others become absolute paths.
  // For a request to "/a/b", "list?x=1" is split into "list" and "?x=1", joined to the folder
  // "/a/" and sent as "/a/list?x=1".
  bool relativePath = url.find("://") == std::string::npos && !url.starts_with("//");
  if (relativePath) {
    if (url.empty()) url = "/";
    std::string query;
    // The query is set aside so that path cleaning cannot alter slashes or dots inside it.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    if (!url.empty() && url.front() != '/') {
      // Relative to the request's folder.
      std::string dir = request_.path;
      dir = dir.substr(0, dir.rfind('/') + 1);
      url = dir + url;
    }
    bool trailing = url.ends_with('/');
    url = utils::cleanPath(url);
    // Puts back a final slash that cleaning removed; the root already ends in one.
    if (trailing && !url.ends_with('/')) url += '/';
    url += query;
  }
  responseHeaders_.set("Location", url);
  if (request_.method == "GET" || request_.method == "HEAD") {
    std::string body = "<a href=\"" + utils::htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
    data(status, "text/html; charset=utf-8", body);
  } else {
    // Other methods get no HTML link. Unless the caller declared a length, this head announces
    // chunked coding and finish() sends the closing chunk.
    setStatus(status);
    (void)writeHead();
  }
}

void Context::file(const std::filesystem::path& path) { serveFile(*this, path); }

bool Context::isWebSocketUpgrade() const {
  // The same reading as the handshake itself, so that what passes here is never refused there.
  return hasToken(request_.headers, "Connection", "upgrade") && hasToken(request_.headers, "Upgrade", "websocket");
}

Result<std::shared_ptr<WebSocket>> Context::upgradeWebSocket(const WebSocketOptions& options) {
  if (headSent_) return fail("websocket: the answer has already begun", ErrorKind::InvalidArgument);
  int status = 0;
  auto ws = exchange_.upgrade(request_, options, responseHeaders_, status);
  // Set even when the upgrade fails, so that no second head can follow on the connection.
  headSent_ = true;
  status_ = status;
  if (!ws) return ws;
  upgraded_ = true;
  // Kept so that the destructor can close the socket when no event-driven handler has taken it
  // over.
  socket_ = *ws;
  return ws;
}

void Context::setRoute(std::string fullPath, Params params, std::shared_ptr<const HandlerChain> chain) {
  fullPath_ = std::move(fullPath);
  params_ = std::move(params);
  chain_ = std::move(chain);
  index_ = 0;
}

void Context::run() {
  index_ = 0;
  next();
}

// An error from here means the connection cannot carry another answer.
Result<void> Context::finish() {
  if (upgraded_) return {};
  if (answerFailed_) return fail("http: the answer failed after it began", ErrorKind::ConnectionGone);
  // No handler wrote anything, so the answer is the current status with an empty body.
  if (!headSent_) {
    if (bodyAllowed(status_) && !responseHeaders_.has("Content-Length")) {
      responseHeaders_.set("Content-Length", "0");
    }
    if (auto r = startHead(); !r) return r;
  }
  if (writeFailed_) return fail(writeError_);
  if (chunked_) {
    // Cleared first, so a second call cannot send another closing chunk.
    chunked_ = false;
    if (auto r = exchange_.writeBody({}, true); !r) return r;
  }
  if (auto r = exchange_.flush(); !r) return r;
  // A body that stopped short of its declared length cannot be followed by another answer on
  // this connection: the client would read the next head as body. Fail, so it is closed.
  if (auto declared = declaredLength(); declared && bodyAllowed(status_) && request_.method != "HEAD" &&
                                        bodySize_ != *declared) {
    return fail("http: answer shorter than its Content-Length", ErrorKind::ConnectionGone);
  }
  return {};
}

// Gives nullopt for a missing header or one holding anything but digits, such as "12a"; the length
// checks in write() and finish() are then skipped.
std::optional<uint64_t> Context::declaredLength() const {
  std::string_view text = responseHeaders_.get("Content-Length");
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// A status not listed gives "", which leaves the link text in a redirect body empty.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace keldaro::http

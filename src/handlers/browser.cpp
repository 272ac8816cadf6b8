#include "handlers/browser.h"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "browser/decode.h"
#include "browser/error_page.h"
#include "browser/fetch.h"
#include "browser/headers.h"
#include "browser/proxy_url.h"
#include "browser/resolve_url.h"
#include "browser/rewrite.h"
#include "http/body_stream.h"
#include "middleware/browser_proxy.h"
#include "utils/ascii_space.h"

namespace keldaro::handlers {

namespace {

// Proxied documents run sandboxed: an opaque origin, so nothing of the front end (its storage, its
// token, the other routes with its credentials) is within their reach.
constexpr std::string_view kSandbox = "sandbox allow-scripts allow-forms allow-popups allow-modals";
constexpr std::string_view kPageSecurityPolicy =
    "frame-ancestors *; default-src * data: blob: 'unsafe-inline' 'unsafe-eval'; "
    "sandbox allow-scripts allow-forms allow-popups allow-modals";
constexpr std::string_view kErrorSecurityPolicy = "frame-ancestors *; sandbox";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr int kPageTimeout = 25;
constexpr int kResourceTimeout = 30;
constexpr int kRangeTimeout = 60;

void serveErrorPage(http::Context& ctx, std::string_view message) {
  http::Headers& out = ctx.responseHeaders();
  out.set("Content-Security-Policy", kErrorSecurityPolicy);
  out.set("Cache-Control", "no-store");
  ctx.data(200, kHTMLType, browser::errorPageHTML(message));
}

// The validated target of the `url` parameter; answers 400 JSON and gives nothing when it fails.
std::optional<browser::TargetURL> checkURL(http::Context& ctx) {
  auto url = browser::validateTargetURL(ctx.queryOr("url", ""));
  if (!url) {
    ctx.json(400, nlohmann::ordered_json{{"success", false}, {"error", url.error().message()}});
    return std::nullopt;
  }
  return std::move(*url);
}

std::map<std::string, std::string> forwardHeaders(const http::Context& ctx, const browser::TargetURL& url) {
  return browser::pickForwardHeaders([&ctx](std::string_view name) { return std::string(ctx.header(name)); },
                                     browser::refererOrigin(url));
}

// The address the fetched text's references resolve against: where the redirects ended, when curl
// reported an absolute web address, else where the fetch began.
std::string pageAddress(const browser::TargetURL& requested, const browser::remoteResponse& response) {
  if (browser::resolveURL(response.finalURL, response.finalURL)) return response.finalURL;
  return requested.text();
}

// The remote headers that may reach the web view. A name the server's own layers already set
// (the cross-origin headers) keeps their value: two would make the browser refuse the answer.
void writeThroughHeaders(http::Context& ctx, const browser::HeaderMap& header) {
  http::Headers& out = ctx.responseHeaders();
  const auto kept = browser::keptResponseHeaders(header);
  std::set<std::string> own;
  for (const auto& [name, value] : kept)
    if (out.has(name)) own.insert(name);
  for (const auto& [name, value] : kept)
    if (!own.contains(name)) out.add(name, value);
}

std::string pathOf(const browser::TargetURL& url) {
  return url.rest.substr(0, url.rest.find_first_of("?#"));
}

}  // namespace

browser::ProxyContext BrowserHandler::proxyContext(const http::Context& ctx, const std::string& sessionId) const {
  return {.apiBase = middleware::apiBaseURL(ctx), .sessionId = sessionId, .proxyToken = tokens_.issue(sessionId)};
}

void BrowserHandler::ServePage(http::Context& ctx) const {
  std::string sessionId = ctx.queryOr("sessionId", "");
  if (sessionId.empty()) return serveErrorPage(ctx, "缺少 sessionId, 请先在 SSH 中连接一台服务器");
  const browser::ProxyContext proxy = proxyContext(ctx, sessionId);
  bool post = ctx.method() == "POST";
  if (auto token = ctx.query("token"); token && *token != proxy.proxyToken) {
    // 307 keeps a form's method and body.
    return ctx.redirect(post ? 307 : 302, browser::proxyURL(proxy, browser::ProxyKind::Page, ctx.queryOr("url", "")));
  }
  std::string body;
  if (post) {
    // One byte over the limit is enough for the fetch to refuse the body with its own message.
    auto read = http::readAll(ctx.body(), browser::kMaxRequestBody + 1);
    if (!read) {
      if (read.error().code() == 413) body.assign(browser::kMaxRequestBody + 1, '\0');
      else return serveErrorPage(ctx, read.error().message());
    } else {
      body = std::move(*read);
    }
  }
  auto url = checkURL(ctx);
  if (!url) return;
  auto fetched = browser::doRemote(sshManager_, {.sessionId = sessionId, .method = post ? "POST" : "GET",
                                                 .url = url->text(), .headers = forwardHeaders(ctx, *url),
                                                 .body = std::move(body), .timeoutSeconds = kPageTimeout});
  if (!fetched) return serveErrorPage(ctx, fetched.error().message());
  if (utils::trimAsciiSpace(fetched->body).empty()) {
    return serveErrorPage(ctx, "目标站点返回空内容 (HTTP " + std::to_string(fetched->status) + ")");
  }
  std::string page = pageAddress(*url, *fetched);
  std::string contentType = browser::firstValue(fetched->header, "Content-Type");
  http::Headers& out = ctx.responseHeaders();
  if (contentType.empty() || browser::isHTMLContentType(contentType)) {
    std::string html = browser::rewritePage(browser::decodeToUTF8(fetched->body, contentType), page, proxy);
    out.set("Content-Security-Policy", kPageSecurityPolicy);
    out.set("Cache-Control", "no-store");
    out.set("X-Keld-Final-Url", page);
    // A sandboxed document is cross-origin to everything, so the default policy would cut its
    // referer to our origin alone, and the referer fallback could not tell which page asked.
    out.set("Referrer-Policy", "unsafe-url");
    return ctx.data(200, kHTMLType, html);
  }
  writeThroughHeaders(ctx, fetched->header);
  out.set("Cache-Control", "no-store");
  out.set("Content-Security-Policy", kSandbox);
  ctx.data(200, contentType, fetched->body);
}

void BrowserHandler::FetchResource(http::Context& ctx) const {
  std::string sessionId = ctx.queryOr("sessionId", "");
  if (sessionId.empty()) return ctx.string(400, "sessionId 不能为空");
  auto url = checkURL(ctx);
  if (!url) return;
  bool ranged = !ctx.header("Range").empty();
  auto fetched = browser::doRemote(sshManager_, {.sessionId = sessionId, .method = "GET", .url = url->text(),
                                                 .headers = forwardHeaders(ctx, *url),
                                                 .timeoutSeconds = ranged ? kRangeTimeout : kResourceTimeout});
  if (!fetched) return ctx.string(502, fetched.error().message());
  if (fetched->body.empty()) return ctx.string(404, "资源为空或不可访问");
  const std::string path = pathOf(*url);
  std::string remoteType = browser::firstValue(fetched->header, "Content-Type");
  std::string contentType = remoteType.empty() ? browser::guessContentType(path) : remoteType;
  std::string body = std::move(fetched->body);
  if (utils::lowerAscii(contentType).find("text/css") != std::string::npos || utils::lowerAscii(path).ends_with(".css")) {
    body = browser::rewriteCSS(browser::decodeToUTF8(body, remoteType), pageAddress(*url, *fetched),
                               proxyContext(ctx, sessionId));
    contentType = "text/css; charset=utf-8";
  }
  writeThroughHeaders(ctx, fetched->header);
  http::Headers& out = ctx.responseHeaders();
  out.set("Accept-Ranges", "bytes");
  out.set("Cache-Control", "no-store");
  // Anything loaded here can also be opened as a document (an SVG, a mislabelled page).
  out.set("Content-Security-Policy", kSandbox);
  ctx.data(fetched->status == 206 ? 206 : 200, contentType, body);
}

void BrowserHandler::FetchPage(http::Context& ctx) const {
  std::string sessionId = ctx.queryOr("sessionId", "");
  if (sessionId.empty()) {
    return ctx.json(400, nlohmann::ordered_json{{"success", false}, {"error", "sessionId 不能为空"}});
  }
  auto url = checkURL(ctx);
  if (!url) return;
  auto fetched = browser::doRemote(sshManager_, {.sessionId = sessionId, .method = "GET", .url = url->text(),
                                                 .headers = forwardHeaders(ctx, *url), .timeoutSeconds = kPageTimeout});
  if (!fetched) {
    return ctx.json(502, nlohmann::ordered_json{{"success", false}, {"error", fetched.error().message()}});
  }
  std::string contentType = browser::firstValue(fetched->header, "Content-Type");
  std::string decoded = browser::decodeToUTF8(fetched->body, contentType);
  std::string html = browser::rewritePage(decoded, pageAddress(*url, *fetched), proxyContext(ctx, sessionId));
  ctx.json(200, nlohmann::ordered_json{{"success", true}, {"html", html}, {"finalUrl", fetched->finalURL},
                                       {"title", browser::extractTitle(decoded)}, {"contentType", contentType}});
}

}  // namespace keldaro::handlers

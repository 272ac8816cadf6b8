#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace keldaro::test {

struct HttpResponse {
  long status = 0;          // 0 when the request failed at the transport
  std::string error;        // curl's error text when status is 0
  http::Headers headers;    // of the final answer
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool followRedirects = false;
};

// One request with libcurl, on its own connection.
// `text` for a URL's path or query: letters, digits, "-_.~/" as they are, every other byte as %XX.
std::string percentEncoded(std::string_view text);

HttpResponse fetch(const HttpRequest& request);
inline HttpResponse get(const std::string& url) { return fetch({.url = url}); }

// Sends `raw` bytes on a new TCP connection to 127.0.0.1:port and returns everything read until
// the server closes or `timeoutMs` passes: for requests curl will not send.
std::string rawExchange(uint16_t port, const std::string& raw, int timeoutMs = 2000);

}  // namespace keldaro::test

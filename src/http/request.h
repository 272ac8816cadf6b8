#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace keldaro::http {

// The parsed head of one request. Filled by the server before any handler runs; read-only after.
struct Request {
  std::string method;     // "GET", ...
  std::string target;     // as sent: path and query
  std::string rawPath;    // the path as sent, without the query
  std::string path;       // rawPath percent-decoded: routes match this
  std::string rawQuery;   // after '?', without it; "" when none
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string host;       // the Host header
  std::string remoteIp;   // the peer's address, never a forwarding header
  uint16_t remotePort = 0;
  // True iff the connection rule found a client of another machine (Admission::Remote): later
  // layers then demand the API token on every route.
  bool remotePeer = false;
  std::optional<uint64_t> contentLength;  // absent when chunked or unknown
};

// One query parameter in arrival order.
using QueryParam = std::pair<std::string, std::string>;

// Splits a raw query ("a=1&b=x+y") into decoded pairs; pairs that do not decode are skipped.
std::vector<QueryParam> parseQuery(std::string_view rawQuery);

// Percent-decodes `text`; '+' becomes a space only when `plusIsSpace`. Empty on a bad escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

}  // namespace keldaro::http

/*
 * Reads the header text of a fetch and decides which headers cross the proxy in each direction.
 * parseHeaderBlock stores names in the form canonicalHeaderName gives, and firstValue relies on
 * that form for its lookup. keptResponseHeaders filters the parsed map through
 * isDroppedResponseHeader, while pickForwardHeaders builds the outgoing set from a short list of
 * names. The functions share no state.
 */
#include "browser/headers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "utils/ascii_space.h"

namespace keldaro::browser {
namespace {

constexpr size_t kMaxHeaderLine = 1 << 20;

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // The flag carries over to the next character: in "x-FRAME" the "-" sets it, so "F" stays
    // upper-case and "RAME" is lower-cased, giving "X-Frame".
    upper = c == '-';
  }
  return out;
}

HeaderBlock parseHeaderBlock(std::string_view bytes) {
  HeaderBlock block;
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // Without a further line feed the rest is the last line, and the emptied view ends the loop.
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    if (line.size() > kMaxHeaderLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line does not close a block; only the next status line starts a new one.
    if (line.empty()) continue;
    if (line.size() >= 5 && line.starts_with("HTTP/")) {
      // Forgets the headers of the earlier response, so a redirect's Location does not show up
      // among those of the final answer. The status is left alone until a new code has been read.
      block.header.clear();
      // The code is the second field: "HTTP/1.1 200 OK", "HTTP/2 301".
      size_t start = line.find_first_of(" \t");
      if (start == std::string_view::npos) continue;
      start = line.find_first_not_of(" \t", start);
      if (start == std::string_view::npos) continue;
      // With nothing after the code the count becomes huge and substr cuts it at the end of the
      // line: "HTTP/2 301" gives "301".
      std::string_view field = line.substr(start, line.find_first_of(" \t", start) - start);
      int code = 0;
      auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), code);
      // The whole field has to be a number; "200x" leaves the earlier status in place.
      if (ec == std::errc() && ptr == field.data() + field.size()) block.status = code;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = trimSpaceTab(line.substr(0, colon));
    if (name.empty()) continue;
    block.header[canonicalHeaderName(name)].emplace_back(trimSpaceTab(line.substr(colon + 1)));
  }
  return block;
}

bool isDroppedResponseHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kDropped = {
      "content-encoding", "content-length", "transfer-encoding", "connection", "keep-alive",
      "upgrade", "set-cookie", "x-frame-options", "content-security-policy",
      "strict-transport-security", "cross-origin-opener-policy", "cross-origin-embedder-policy",
      "report-to", "nel"};
  // The list is in lower case, so this makes the comparison ignore case.
  std::string key = utils::lowerAscii(name);
  return std::find(kDropped.begin(), kDropped.end(), key) != kDropped.end();
}

std::map<std::string, std::string> pickForwardHeaders(
    const std::function<std::string(std::string_view name)>& requestHeader, std::string_view referer) {
  std::map<std::string, std::string> out;
  for (std::string_view name : {"Accept", "Accept-Language", "Range", "Content-Type"}) {
    std::string value = requestHeader(name);
    if (!value.empty()) out.emplace(name, std::move(value));
  }
  // The caller's lookup is never asked for a Referer; only the argument can set it.
  if (!referer.empty()) out["Referer"] = std::string(referer);
  return out;
}

std::vector<std::pair<std::string, std::string>> keptResponseHeaders(const HeaderMap& header) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, values] : header) {
    if (isDroppedResponseHeader(name)) continue;
    for (const auto& value : values) out.emplace_back(canonicalHeaderName(name), value);
  }
  return out;
}

bool isHTMLContentType(std::string_view contentType) {
  // A substring search, so parameters such as "; charset=utf-8" do not matter.
  std::string type = utils::lowerAscii(contentType);
  return type.find("text/html") != std::string::npos || type.find("application/xhtml") != std::string::npos;
}

std::string guessContentType(std::string_view path) {
  struct Ending {
    std::string_view suffix, type;
  };
  // First match wins, so ".woff2" comes before ".woff".
  static constexpr Ending kEndings[] = {
      {".css", "text/css"},        {".js", "application/javascript"}, {".mjs", "application/javascript"},
      {".json", "application/json"}, {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".gif", "image/gif"},             {".svg", "image/svg+xml"},
      {".webp", "image/webp"},     {".avif", "image/avif"},           {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},    {".woff", "font/woff"},            {".ttf", "font/ttf"},
      {".otf", "font/otf"},        {".mp4", "video/mp4"},             {".webm", "video/webm"},
      {".mp3", "audio/mpeg"}};
  std::string p = utils::lowerAscii(path);
  for (const auto& e : kEndings) {
    // Compares the very end of the text, so the path must come without its query: "/a.css?v=1"
    // matches no ending and gets the default type.
    if (p.ends_with(e.suffix)) return std::string(e.type);
  }
  return "application/octet-stream";
}

std::string firstValue(const HeaderMap& header, const std::string& name) {
  // The lookup is case-sensitive: "content-type" would miss the key "Content-Type".
  auto it = header.find(name);
  if (it == header.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace keldaro::browser

#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keldaro::browser {

// Canonical header name to its values, in the order they arrived.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// `name` with its first letter and every letter after a '-' upper-cased and the others
// lower-cased ("content-type" -> "Content-Type"). A name holding a character that may not appear
// in a header name (a space, say) comes back unchanged.
std::string canonicalHeaderName(std::string_view name);

struct HeaderBlock {
  int status = 0;  // 0 when no status line was read
  HeaderMap header;
};

// The headers `curl -D` wrote: one block per response (redirects, "100 Continue", the final
// answer), each opened by an "HTTP/" status line. The last block wins; a status line whose code
// is not a number keeps the previous status. Reading stops at a line longer than 1 MiB.
HeaderBlock parseHeaderBlock(std::string_view bytes);

// True iff the lower-cased `name` is one of the headers never passed from a fetched response to
// the web view: hop-by-hop and length headers that no longer describe the body, cookies (kept in
// the remote jar) and the framing and isolation policies that would stop the page showing.
bool isDroppedResponseHeader(std::string_view name);

// The headers of the workstation's request that reach the target: Accept, Accept-Language, Range
// and Content-Type when `requestHeader` (a lookup by name) gives a non-empty value, then Referer
// when `referer` is non-empty. Nothing else (no cookie, no authorization, no user agent) is sent.
std::map<std::string, std::string> pickForwardHeaders(
    const std::function<std::string(std::string_view name)>& requestHeader, std::string_view referer);

// Every value of every header of `header` that is not dropped, as name and value pairs in the
// canonical name; several values stay several lines.
std::vector<std::pair<std::string, std::string>> keptResponseHeaders(const HeaderMap& header);

// True iff the content type names HTML or XHTML.
bool isHTMLContentType(std::string_view contentType);

// A content type for `path` by its ending; "application/octet-stream" for anything unknown.
std::string guessContentType(std::string_view path);

// The first value of `name` (canonical form) in `header`, or "".
std::string firstValue(const HeaderMap& header, const std::string& name);

}  // namespace keldaro::browser

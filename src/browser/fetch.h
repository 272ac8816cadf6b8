#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "browser/headers.h"
#include "utils/result.h"

namespace keldaro::ssh {
class SSHManager;
}

namespace keldaro::browser {

// A target address that passed validateTargetURL: scheme lower-cased, the authority as given
// (user info, host and port) and the rest (path, query, fragment) unchanged.
struct TargetURL {
  std::string scheme;
  std::string authority;
  std::string host;  // without user info and port; never empty
  std::string rest;
  // The re-serialised address, the form handed to the remote fetch.
  std::string text() const { return scheme + "://" + authority + rest; }
};

// Trims white space and accepts only an http or https address with a host made of the
// characters an address may hold unencoded. A leading "-" is refused too: curl would read the
// operand as an option.
[[nodiscard]] Result<TargetURL> validateTargetURL(std::string_view text);

// scheme + "://" + host and port + "/", without user info: the referer every fetch sends, so
// the target sees its own origin and nothing of the proxy's addresses.
std::string refererOrigin(const TargetURL& url);

// `sessionId` with everything but ASCII letters and digits removed, cut to 40 characters;
// "default" when nothing is left. Safe as a file name and inside double quotes in a shell line.
std::string sanitizeID(std::string_view sessionId);

// Standard Base64 with padding, surrounding white space ignored; empty on any malformed input.
std::string decodeB64(std::string_view text);

// The result of one remote fetch.
struct remoteResponse {
  int status = 0;  // of the last response header block; 0 when none arrived
  HeaderMap header;
  std::string body;      // as received, already decompressed by curl
  std::string finalURL;  // after redirects; the requested address when curl reported none
};

struct FetchRequest {
  std::string sessionId;
  std::string method;  // "" means GET
  std::string url;     // validated and re-serialised (TargetURL::text())
  std::map<std::string, std::string> headers;  // forwarded to the target; empty values are left out
  std::string body;
  int timeoutSeconds = 0;  // 0 or less: 25
};

inline constexpr size_t kMaxRequestBody = 512 * 1024;
inline constexpr size_t kMaxResponseBody = 32 * 1024 * 1024;
inline constexpr std::string_view kFetchSeparator = "@@KELDARO_SEG_4f8e19b3@@";

// The shell line that fetches `request` on the host. The body is not part of it: it travels on
// the command's standard input. Refuses a body over kMaxRequestBody and a header that could not
// be sent as one header line.
[[nodiscard]] Result<std::string> buildFetchCommand(const FetchRequest& request);

// Reads what the shell line printed: the body, the header blocks, the final address and curl's
// exit status, Base64 text between separators. A fetch that got no answer, an answer over
// kMaxResponseBody and an answer curl could not complete are errors, never a response.
[[nodiscard]] Result<remoteResponse> parseFetchOutput(std::string_view output, const std::string& requestedURL);

// Runs curl on the session's host: one command, at most the fetch's time limit plus a margin for
// the SSH round trip. The cookie jar of the session stays on the host between fetches.
[[nodiscard]] Result<remoteResponse> doRemote(ssh::SSHManager& manager, const FetchRequest& request);

}  // namespace keldaro::browser

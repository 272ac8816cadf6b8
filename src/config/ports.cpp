/*
 * Chooses TCP ports by trying them: a port counts as free when a listener can be opened on it and
 * closed again. The searches walk upward from a start port and return the first that passes, and
 * the debug search also accepts a port on which an HTTP probe finds a Vite dev server. Nothing
 * stays bound afterwards, so a result describes the moment of the check and the caller still has
 * to bind the port itself.
 */
#include "config/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace keldaro::config {
namespace {

constexpr std::size_t kViteProbeBytes = 65536;

// Lowercases a leading capital so that the system's text reads on inside a longer message:
// "Address already in use" becomes "address already in use".
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// Opens and closes a listener on [::]:port (dual stack), or 0.0.0.0:port without IPv6.
int tryListen(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  // Only a failing socket() leads to the IPv4 attempt below; a refused bind or listen on the IPv6
  // socket is already the answer.
  if (fd >= 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) rc = ::listen(fd, 1);
    // errno is saved before close(), which may overwrite it.
    int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::listen(fd, 1);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

struct Probe {
  std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* probe = static_cast<Probe*>(user);
  size_t n = size * count;
  // Cannot wrap below zero, as the transfer ends once the cap is reached. With 65,000 bytes held
  // and 1,000 arriving, 536 are kept and 0 is returned.
  size_t room = kViteProbeBytes - probe->body.size();
  probe->body.append(data, std::min(n, room));
  // Returning less than n ends the transfer: enough has been read.
  return probe->body.size() >= kViteProbeBytes ? 0 : n;
}

}  // namespace

Result<void> checkPortAvailable(int port) {
  if (port < 0 || port > 65535) return fail(fmt::format("listen tcp :{}: address {}: invalid port", port, port));
  int err = tryListen(port);
  if (err == 0) return {};
  // The word is picked from the errno, not from the call that failed: these two codes read as
  // "bind", any other as "listen".
  std::string op = err == EADDRINUSE || err == EACCES ? "bind" : "listen";
  return fail(fmt::format("listen tcp :{}: {}: {}", port, op, errnoText(err)));
}

Result<int> findAvailablePort(int start) {
  for (int p = std::max(start, 0); p <= 65535; ++p) {
    if (checkPortAvailable(p)) return p;
  }
  return fail(fmt::format("无法找到可用端口（起始于 {}）", start));
}

Result<int> resolveReleasePort(int requested, const std::optional<RuntimeState>& state) {
  if (checkPortAvailable(requested)) return requested;
  // With 9961 requested and 9970 remembered the search starts at 9970; with 9961 or less
  // remembered, or no state, it starts at 9962.
  int start = (state && state->port > requested) ? state->port : requested + 1;
  auto found = findAvailablePort(start);
  if (!found) return found;
  spdlog::info("[端口] 默认端口 {} 被占用，已切换到 {}（已记住，下次启动优先使用）", requested, *found);
  return found;
}

Result<int> findDebugFrontendPort(int start) {
  for (int p = std::max(start, 0); p <= 65535; ++p) {
    // A running dev server occupies its port and would fail the listen check, so the probe is what
    // lets the search stop there.
    if (isViteDevServer(p) || checkPortAvailable(p)) return p;
  }
  return fail(fmt::format("无法找到调试前端可用端口（起始于 {}）", start));
}

bool isViteDevServer(int port) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  Probe probe;
  std::string url = fmt::format("http://127.0.0.1:{}/@vite/client", port);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 150L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Keeps a proxy configured in the environment from being used for this loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &probe);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // A transfer we cut short after 64 KiB ends with a write error; what was read still counts.
  bool read = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && probe.body.size() >= kViteProbeBytes);
  if (!read || status < 200 || status > 299) return false;
  return probe.body.find("__vite__") != std::string::npos;
}

}  // namespace keldaro::config

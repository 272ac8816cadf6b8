/*
 * Runs a blocking GET through libcurl and passes the answer to the caller's receiver as it
 * arrives. A Transfer on fetchUrl's stack links curl's C callback to the receiver: the first piece
 * of body triggers the head, then the data follows. An error from the receiver is parked there,
 * because the callback can hand curl no more than a number. fetchText builds on this with a
 * receiver that gathers the body in memory.
 */
#include "update/fetch.h"

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>

namespace keldaro::update {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  FetchReceiver* receiver = nullptr;
  bool headSeen = false;
  std::optional<Error> receiverError;
};

FetchHead readHead(CURL* curl) {
  FetchHead head;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
  char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) head.contentType = type;
  curl_off_t length = -1;
  // curl gives -1 for a length it was not told, so the default in FetchHead stays.
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.contentLength = length;
  }
  return head;
}

Result<void> deliverHead(Transfer& t) {
  t.headSeen = true;
  return t.receiver->onHead ? t.receiver->onHead(readHead(t.curl)) : Result<void>{};
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  // curl does not pass on the bodies of redirects it follows, so the first call here belongs to
  // the final answer and its head can be read from the handle.
  if (!t.headSeen) {
    if (auto r = deliverHead(t); !r) {
      t.receiverError = std::move(r.error());
      // Makes curl_easy_perform stop with an error code; the real reason waits in receiverError.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t.receiver->onData) {
    if (auto r = t.receiver->onData(std::string_view(data, n)); !r) {
      t.receiverError = std::move(r.error());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return n;
}

// curl's own sockets are inherited by every child; the updater we start must not hold them.
curl_socket_t openCloexecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void initCurlOnce() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until the initialisation is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<FetchHead, FetchFailure> fetchUrl(const std::string& url, std::chrono::seconds timeout, FetchReceiver& receiver) {
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(FetchFailure{.transport = true, .error = Error("curl: cannot start a request")});
  Transfer t{.curl = curl.get(), .receiver = &receiver};
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which would disturb the other threads of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openCloexecSocket);
  CURLcode code = curl_easy_perform(c);
  // Looked at before the curl code, since a stop asked for by onWrite also shows up as a failed
  // transfer and would be reported as a transport error.
  if (t.receiverError) {
    return std::unexpected(FetchFailure{.transport = false, .headSeen = true, .error = std::move(*t.receiverError)});
  }
  if (code != CURLE_OK) {
    // curl does not fill the buffer for every failure; the general text for the code then stands
    // in.
    std::string text = errorText[0] ? errorText : curl_easy_strerror(code);
    Error error(text, code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::ConnectionGone);
    return std::unexpected(FetchFailure{.transport = true, .headSeen = t.headSeen, .error = std::move(error)});
  }
  // An empty body never reached the write callback.
  if (!t.headSeen) {
    if (auto r = deliverHead(t); !r) {
      return std::unexpected(FetchFailure{.transport = false, .headSeen = true, .error = std::move(r.error())});
    }
  }
  return readHead(c);
}

std::expected<FetchedText, FetchFailure> fetchText(const std::string& url, std::chrono::seconds timeout, std::size_t limit) {
  std::string body;
  FetchReceiver receiver{.onHead = nullptr, .onData = [&](std::string_view data) -> Result<void> {
                           // Checked before the piece is added, so the body never grows past the
                           // limit: with a limit of 10 and 8 bytes held, a piece of 2 is taken and
                           // one of 3 ends the transfer.
                           if (body.size() + data.size() > limit) return fail("answer larger than " + std::to_string(limit) + " bytes");
                           body.append(data);
                           return {};
                         }};
  auto head = fetchUrl(url, timeout, receiver);
  if (!head) return std::unexpected(std::move(head.error()));
  return FetchedText{.head = *head, .body = std::move(body)};
}

}  // namespace keldaro::update

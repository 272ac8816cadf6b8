/*
 * Polls a URL with blocking GETs, a new curl handle for each try, until a status is accepted or
 * the time limit passes.
 */
#include "app/http_wait.h"

#include <curl/curl.h>

#include <thread>

namespace keldaro::app {
namespace {

// The status of one GET, or 0 when no answer came.
long statusOf(const std::string& url, std::chrono::milliseconds timeout) {
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Discards the body; returning less than the full size would make curl fail the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  long status = 0;
  // An error status such as 404 still counts as CURLE_OK and is returned.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

template <class Accept>
bool waitFor(const std::string& url, std::chrono::milliseconds limit, std::chrono::milliseconds timeout,
             std::chrono::milliseconds pause, Accept accept) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked only before a try, so the call can outlast `limit`, by up to about 400 ms in
  // waitForHTTP; a zero limit makes no try.
  while (std::chrono::steady_clock::now() < deadline) {
    long status = statusOf(url, timeout);
    if (status != 0 && accept(status)) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

}  // namespace

bool waitForHTTP(const std::string& url, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  return waitFor(url, limit, 300ms, 100ms, [](long) { return true; });
}

bool waitForFrontend(const std::string& url, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  // 404 ends the wait, 502 does not.
  return waitFor(url, limit, 500ms, 150ms, [](long status) { return status >= 200 && status <= 499; });
}

}  // namespace keldaro::app

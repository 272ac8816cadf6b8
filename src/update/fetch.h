#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace keldaro::update {

// The head of an answer, as the body's receiver first sees it.
struct FetchHead {
  long status = 0;
  std::string contentType;     // empty when the answer names none
  int64_t contentLength = -1;  // -1 when not announced
};

// Receives one answer. `onHead` runs once, before the first body byte (also for an empty body);
// `onData` for each piece of the body. An error from either ends the transfer and is handed back
// as it is.
struct FetchReceiver {
  std::function<Result<void>(const FetchHead& head)> onHead;
  std::function<Result<void>(std::string_view data)> onData;
};

struct FetchFailure {
  bool transport = false;  // true: the connection or the protocol failed; false: the receiver's error
  bool headSeen = false;   // true iff onHead ran before the failure
  Error error;
};

// One GET of `url` that lasts at most `timeout` in all. Certificates are verified; redirects
// are followed to https addresses only; the connection's descriptor is close-on-exec.
// Blocks the calling thread.
std::expected<FetchHead, FetchFailure> fetchUrl(const std::string& url, std::chrono::seconds timeout, FetchReceiver& receiver);

// Collects a whole body up to `limit` bytes: the text, or the failure.
struct FetchedText {
  FetchHead head;
  std::string body;
};
std::expected<FetchedText, FetchFailure> fetchText(const std::string& url, std::chrono::seconds timeout,
                                                    std::size_t limit = 16 << 20);

}  // namespace keldaro::update

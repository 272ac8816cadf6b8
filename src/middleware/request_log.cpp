/*
 * Times the rest of the handler chain and logs one line for it, with the query passed through
 * maskTokenQuery first. The line is written after ctx.next() returns, so it shows the status the
 * later handlers left; an exception that passes through skips it.
 */
#include "middleware/request_log.h"

#include <chrono>

#include <spdlog/spdlog.h>

#include "utils/duration_text.h"

namespace keldaro::middleware {

namespace {
constexpr std::string_view kMask = "***";
}

std::string maskTokenQuery(std::string_view rawQuery) {
  std::string out;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (!out.empty()) out += '&';
    std::size_t eq = pair.find('=');
    // Compare the decoded key, so "tok%65n" is masked as well.
    auto key = http::percentDecode(pair.substr(0, eq), true);
    // The key keeps its raw spelling: "a=1&tok%65n=abc" becomes "a=1&tok%65n=***". A bare "token"
    // without "=" comes out as "token=***".
    if (key && *key == "token") {
      out.append(pair.substr(0, eq));
      out += '=';
      out += kMask;
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
  }
  return out;
}

http::Handler requestLog() {
  return [](http::Context& ctx) {
    // A steady clock keeps the latency right when the system time is adjusted meanwhile.
    auto start = std::chrono::steady_clock::now();
    ctx.next();
    auto latency = std::chrono::steady_clock::now() - start;
    const auto& req = ctx.request();
    std::string path = req.rawPath;
    if (!req.rawQuery.empty()) path += "?" + maskTokenQuery(req.rawQuery);
    spdlog::info("[HTTP] {:3d} | {:>13} | {:>15} | {:<7} \"{}\"", ctx.status(),
                 utils::durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(latency)),
                 req.remoteIp, req.method, path);
  };
}

}  // namespace keldaro::middleware

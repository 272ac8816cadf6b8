/*
 * Runs the rest of the handler chain inside a try block, so an exception ends one request and goes
 * no further up. The handler first sorts the exception into a lost connection or a failure, then
 * reports it on standard error, and last stops the chain and picks the status. Only what runs
 * within its ctx.next() is covered, so layers placed before it are not.
 */
#include "middleware/recovery.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "middleware/request_log.h"

namespace keldaro::middleware {
namespace {

std::string localTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
  return buf;
}

bool isBrokenConnection(const std::exception& e) {
  // A system_error is judged by its code alone; the case-sensitive text search below is for other
  // exception types.
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    auto v = se->code().value();
    return v == EPIPE || v == ECONNRESET;
  }
  std::string_view what = e.what();
  return what.find("broken pipe") != std::string_view::npos ||
         what.find("connection reset by peer") != std::string_view::npos;
}

std::string requestDump(const http::Context& ctx) {
  const auto& req = ctx.request();
  std::string path = req.rawPath;
  if (!req.rawQuery.empty()) path += "?" + maskTokenQuery(req.rawQuery);
  std::string out = fmt::format("{} {} HTTP/{}.{}\n", req.method, path, req.versionMajor, req.versionMinor);
  for (const auto& [name, value] : req.headers.all()) {
    bool secret = http::equalsIgnoreCase(name, "Authorization");
    out += fmt::format("{}: {}\n", name, secret ? "*" : value);
  }
  return out;
}

void report(const http::Context& ctx, bool debug, std::string_view what, bool broken) {
  std::string text;
  if (broken) {
    text = fmt::format("[Recovery] {} connection lost: {}\n", localTime(), what);
  } else {
    text = fmt::format("[Recovery] {} panic recovered:\n{}{}\n", localTime(), debug ? requestDump(ctx) + "\n" : "", what);
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

http::Handler recovery(bool debug) {
  return [debug](http::Context& ctx) {
    try {
      ctx.next();
    } catch (const std::exception& e) {
      bool broken = isBrokenConnection(e);
      report(ctx, debug, e.what(), broken);
      ctx.abort();
      // A status can't be changed once the answer has begun, and a peer that hung up would not
      // read one.
      if (!broken && !ctx.written()) ctx.abortWithStatus(500);
    } catch (...) {
      // Without a std::exception there is no text to examine, so this counts as a failure, never
      // as a lost connection.
      report(ctx, debug, "unknown exception", false);
      ctx.abort();
      if (!ctx.written()) ctx.abortWithStatus(500);
    }
  };
}

}  // namespace keldaro::middleware

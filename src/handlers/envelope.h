#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/context.h"
#include "http/json_binding.h"

// The handlers' answer envelope: {"success": bool} with "message" or "data".

namespace keldaro::handlers {

// {"success": false, "message": message}.
void answerFailure(http::Context& ctx, int status, const std::string& message);
// 200 {"success": true, "message": message}.
void answerDone(http::Context& ctx, std::string_view message);
// 200 {"success": true, "data": data}.
void answerData(http::Context& ctx, nlohmann::ordered_json data);

// Binds the body into `req`; false when it did not bind, after answering 400
// "参数错误: " + the binding error.
template <class T>
bool bindOrRefuse(http::Context& ctx, T& req, const http::JsonFields<T>& fields) {
  if (auto r = http::bindJson(ctx.body(), req, fields); !r) {
    answerFailure(ctx, 400, "参数错误: " + r.error().message());
    return false;
  }
  return true;
}

}  // namespace keldaro::handlers

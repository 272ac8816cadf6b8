/*
 * Asks the update service for its newest version and turns the JSON answer into a result or a
 * user-facing error. The request address carries the running version and platform; the answer
 * passes the transport, status and JSON checks in that order. Last, the version comparison may
 * withdraw the service's flag, but it never raises it.
 */
#include "update/check.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "update/address.h"
#include "update/fetch.h"
#include "update/platform.h"
#include "update/version.h"
#include "utils/form_encode.h"

namespace keldaro::update {
namespace {

// A text member of the service's answer; absent or null is empty, another type no answer.
std::string textMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  // Throws a JSON exception for a non-string, which checkForUpdate catches and reports as a parse
  // failure.
  return it->get<std::string>();
}

}  // namespace

std::string checkAddress(const std::string& checkUrl, std::string_view current) {
  // "/c" gains "?current=...", while "/c?x=1" gains "&current=...".
  return checkUrl + (checkUrl.find('?') == std::string::npos ? "?" : "&") +
         fmt::format("current={}&os={}&arch={}", utils::formEncode(current), utils::formEncode(kPlatformOs), utils::formEncode(kPlatformArch));
}

Result<UpdateCheckResult> checkForUpdate(const std::string& checkUrl, std::string_view current, std::chrono::seconds timeout) {
  auto answer = fetchText(checkAddress(checkUrl, current), timeout);
  if (!answer) {
    const auto& f = answer.error();
    // The prefix tells a failure after the response head arrived from one before it.
    return fail((f.headSeen ? "读取版本信息失败: " : "检查更新失败: ") + f.error.message());
  }
  if (answer->head.status != 200) return fail(fmt::format("检查更新失败，HTTP {}", answer->head.status));

  UpdateCheckResult result;
  try {
    auto json = nlohmann::json::parse(answer->body);
    // Valid JSON such as "[]" is thrown into the handler below, so it is logged and reported like
    // malformed text.
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "version information is not an object", nullptr);
    // An absent or null flag leaves hasUpdate false, even if a newer version is named.
    if (auto it = json.find("has_update"); it != json.end() && !it->is_null()) result.hasUpdate = it->get<bool>();
    result.latest = {.version = textMember(json, "version"), .releaseNotes = textMember(json, "release_notes"),
                     .publishedAt = textMember(json, "published_at")};
  } catch (const nlohmann::json::exception& e) {
    spdlog::info("[Update] 解析版本信息失败: {}, body={}", e.what(), answer->body);
    return fail(std::string("解析版本信息失败: ") + e.what());
  }
  // The service's flag alone decides only when it names no version.
  if (!result.latest.version.empty() && compareVersion(current, result.latest.version) >= 0) result.hasUpdate = false;
  return result;
}

}  // namespace keldaro::update

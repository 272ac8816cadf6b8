/*
 * Loads and saves the small JSON record of the last start. Loading is all or nothing: a known key
 * with a wrong type discards the whole state, while unknown keys are skipped and missing or null
 * ones keep their defaults. Saving builds the text first and then hands it over for an atomic
 * replacement of the file.
 */
#include "config/runtime_state.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "utils/file_io.h"

namespace keldaro::config {
namespace {

using nlohmann::json;

// False iff the value is neither null nor an integer that fits an int.
bool readInt(const json& v, int& out) {
  // Null counts as valid and leaves `out` untouched, so the field keeps its default.
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    // The parser stores non-negative integers as unsigned, so an ordinary port takes this branch.
    // The range is checked before narrowing: 2147483648 is refused instead of wrapping to a
    // negative int.
    auto u = v.get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int>::max())) return false;
    out = int(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  auto i = v.get<int64_t>();
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return false;
  out = int(i);
  return true;
}

// False iff the value is neither null nor text.
bool readText(const json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

}  // namespace

std::optional<RuntimeState> LoadRuntime(const std::filesystem::path& path) {
  auto text = utils::readWholeFile(path);
  if (!text) return std::nullopt;
  json doc = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  RuntimeState state;
  if (doc.is_null()) return state;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& [key, value] : doc.items()) {
    bool ok = true;
    if (key == "version") {
      ok = readText(value, state.version);
    } else if (key == "port") {
      ok = readInt(value, state.port);
    } else if (key == "pid") {
      ok = readInt(value, state.pid);
    } else if (key == "started_at") {
      ok = readText(value, state.startedAt);
    }
    if (!ok) return std::nullopt;
  }
  return state;
}

Result<void> SaveRuntime(const std::filesystem::path& path, const RuntimeState& state) {
  // The ordered variant writes keys in the order they are added here; plain json would sort them
  // by name.
  nlohmann::ordered_json doc;
  doc["version"] = state.version;
  doc["port"] = state.port;
  doc["pid"] = state.pid;
  doc["started_at"] = state.startedAt;
  // Invalid UTF-8 becomes U+FFFD rather than throwing.
  std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return utils::replaceFileAtomically(path, text, std::filesystem::perms(0644));
}

}  // namespace keldaro::config

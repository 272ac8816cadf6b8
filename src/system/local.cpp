/*
 * Turns the local machine's drives and folder entries into JSON objects with a fixed key order.
 * Sizes stay plain byte counts.
 */
#include "system/local.h"

#include <nlohmann/json.hpp>

#include "files/file_ops.h"
#include "utils/time_text.h"

namespace keldaro::system {

using nlohmann::ordered_json;

ordered_json toJson(const LocalDiskInfo& disk) {
  return ordered_json{{"name", disk.name},   {"size", disk.size},   {"free", disk.free},
                      {"used", disk.used},   {"usage", disk.usage}, {"mountPoint", disk.mountPoint}};
}

// Time and mode go out as text, formatted by the shared helpers; the raw st_mode is not sent.
ordered_json toJson(const LocalFileEntry& entry) {
  return ordered_json{{"name", entry.name},
                      {"isDir", entry.isDir},
                      {"size", entry.size},
                      {"modTime", utils::rfc3339NanoLocal(entry.modTime)},
                      {"mode", files::fileModeText(entry.mode)}};
}

}  // namespace keldaro::system

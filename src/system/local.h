#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.h"

namespace keldaro::system {

// The workstation the program runs on: its drives, folders and home. No SSH session is involved.

// One local drive as the front end sees it; it lists local files from mountPoint.
struct LocalDiskInfo {
  std::string name;
  uint64_t size = 0;  // bytes
  uint64_t free = 0;
  uint64_t used = 0;   // size - free
  double usage = 0;    // used / size * 100, unrounded
  std::string mountPoint;
};

// {"name", "size", "free", "used", "usage", "mountPoint"}.
nlohmann::ordered_json toJson(const LocalDiskInfo& disk);

// One entry of a local folder, from its own status (a link is not followed).
struct LocalFileEntry {
  std::string name;
  bool isDir = false;
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
  uint32_t mode = 0;  // st_mode
};

// {"name", "isDir", "size", "modTime" (RFC 3339 in the local zone, fraction as needed), "mode"
// ("drwxr-xr-x", "Lrwxrwxrwx", ...)}.
nlohmann::ordered_json toJson(const LocalFileEntry& entry);

// ---- Platform layer (local_linux.cpp) ----
// Each may be called from any thread at once; none keeps state.

// The drives worth browsing, in the system's order.
[[nodiscard]] Result<std::vector<LocalDiskInfo>> localDisks();

// The folder to list for the request's "path" (a default when it is empty).
std::string localFolder(std::string_view requested);

// Every entry of `folder` but "." and "..", hidden ones included, sorted by name byte by byte; an
// entry whose status cannot be read is left out. A refusal to open the folder has kind
// PermissionDenied.
[[nodiscard]] Result<std::vector<LocalFileEntry>> readLocalFolder(const std::string& folder);

// The home folder of the user running the program.
[[nodiscard]] Result<std::string> userHomeDir();

// One line of /proc/self/mountinfo, escapes ("\040") decoded.
struct MountEntry {
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// The mounts of a mountinfo text in its order; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The labels a /dev/disk/by-label style folder names, keyed by the canonical path of the device
// each link points to; labels have udev's "\x20" escapes decoded. Empty when the folder is missing.
std::map<std::string, std::string> diskLabels(const std::filesystem::path& byLabelDir);

}  // namespace keldaro::system

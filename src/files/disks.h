#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ssh/manager.h"
#include "utils/result.h"

// Read-only reports of a remote host's storage, each parsed from one command's text output:
// disk usage (df), block devices (lsblk) and mounts (findmnt).

namespace keldaro::files {

// One row of `df -hT`, every field as df printed it (sizes human-readable, such as "20G").
struct DiskInfo {
  std::string Filesystem;
  std::string Type;
  std::string Size;
  std::string Used;
  std::string Avail;
  std::string UsePercent;  // "42%"
  std::string MountedOn;   // blanks inside a mount point kept as single blanks
};

// {"filesystem", "type", "size", "used", "avail", "usePercent", "mountedOn"}.
nlohmann::ordered_json toJson(const DiskInfo& disk);

// One line of `lsblk -P`. Values are lsblk's texts between the quotes, its \xNN escapes not
// decoded; a column missing from the line is empty.
struct BlockDevice {
  std::string Name;
  std::string Path;
  std::string Size;       // human-readable
  int64_t SizeBytes = 0;  // from the byte-exact listing; 0 when unknown
  std::string FSType;
  std::string UUID;
  std::string Label;
  std::string MountPoint;
  std::string Type;   // disk, part, lvm, rom, loop...
  std::string Model;  // surrounding white space trimmed
};

// {"name", "path", "size", "sizeBytes", "fsType", "uuid", "label", "mountPoint", "deviceType",
// "model"}.
nlohmann::ordered_json toJson(const BlockDevice& device);

// One line of `findmnt -rn`, values as printed (white space inside them escaped by findmnt).
struct MountEntry {
  std::string Source;
  std::string MountPoint;
  std::string FSType;
  std::string Options;  // comma-separated
};

// {"source", "mountPoint", "fsType", "options"}.
nlohmann::ordered_json toJson(const MountEntry& mount);

// The KEY="value" pairs of one `lsblk -P` line. A value runs to the next double quote (no
// escapes; a missing closing quote takes the rest of the line); a key whose "=" is not followed
// by a quote records nothing; a repeated key keeps its last value.
std::map<std::string, std::string> parseLsblkPairs(std::string_view line);

// The rows of `df -hT` output without its header. Lines of fewer than seven fields (the halves
// of a row df wrapped) are skipped.
std::vector<DiskInfo> parseDfOutput(std::string_view text);

// NAME -> byte size from `lsblk -b -P -o NAME,SIZE`; a SIZE that is not a decimal integer gives 0.
std::map<std::string, int64_t> parseLsblkSizes(std::string_view text);

// One device per non-blank line of `lsblk -P -o NAME,PATH,SIZE,FSTYPE,UUID,LABEL,MOUNTPOINT,
// TYPE,MODEL`, its byte size looked up in `sizes` by name.
std::vector<BlockDevice> parseBlockDevices(std::string_view text, const std::map<std::string, int64_t>& sizes);

// One entry per line of `findmnt -rn -o SOURCE,TARGET,FSTYPE,OPTIONS` with at least four fields,
// in findmnt's order; further fields are ignored, shorter lines skipped.
std::vector<MountEntry> parseFindmntOutput(std::string_view text);

// The reports of session `id` of `manager`, which must outlive the call; any thread. An unknown
// session gives "会话不存在"; a failed command gives the report's prefix with the command's
// failure as the cause. Two failures do not fail a report: the byte-size listing of
// ListBlockDevices (every SizeBytes is 0 then), and a df that fails on some mounts but prints
// the others. Each command has 30 s (df waits on every mount, a dead NFS server's forever).
[[nodiscard]] Result<std::vector<DiskInfo>> GetDisks(ssh::SSHManager& manager, const std::string& id);
[[nodiscard]] Result<std::vector<BlockDevice>> ListBlockDevices(ssh::SSHManager& manager, const std::string& id);
[[nodiscard]] Result<std::vector<MountEntry>> ListMounts(ssh::SSHManager& manager, const std::string& id);

}  // namespace keldaro::files

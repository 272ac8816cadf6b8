/*
 * Reports a remote host's disks, block devices and mounts by running one listing command over the
 * session and parsing its text. Each report first checks that the session exists, then runs its
 * command with a time limit, then hands the output to a parser that needs no connection. The block
 * device report runs a second command for exact sizes and joins the two listings by device name.
 * The parsers cut the text into views and copy what they keep into the results, so nothing
 * returned points into the command's output.
 */
#include "files/disks.h"

#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "utils/ascii_space.h"

namespace keldaro::files {
namespace {

Error prefixed(std::string_view prefix, const Error& cause) {
  return Error::around(std::string(prefix) + cause.message(), cause);
}

// The lines of `text`, line breaks removed.
std::vector<std::string_view> linesOf(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\nb\n" gives two lines,
  // since a final line break adds no empty one, but an empty line in the middle is kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Splits at runs of white space, so the padding that aligns columns yields no empty fields. The
// views share the lifetime of `line`.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && utils::isAsciiSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !utils::isAsciiSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool isBlank(std::string_view line) { return utils::trimAsciiSpace(line).empty(); }

// A missing key reads as empty text, so callers cannot tell it from a column that was present but
// empty.
std::string valueOf(const std::map<std::string, std::string>& pairs, const char* key) {
  auto it = pairs.find(key);
  return it == pairs.end() ? std::string() : it->second;
}

Result<std::shared_ptr<ssh::SSHClient>> sessionOf(const ssh::SSHManager& manager, const std::string& id) {
  auto client = manager.GetClient(id);
  if (!client) return fail("会话不存在", ErrorKind::NotFound);
  return client;
}

// df waits on every mounted file system, and one whose server is gone (NFS) never answers.
constexpr std::chrono::seconds kReportLimit{30};

}  // namespace

// The ordered JSON type keeps the keys as listed here, instead of sorting them by name.
nlohmann::ordered_json toJson(const DiskInfo& disk) {
  return nlohmann::ordered_json{{"filesystem", disk.Filesystem}, {"type", disk.Type},
                                {"size", disk.Size},             {"used", disk.Used},
                                {"avail", disk.Avail},           {"usePercent", disk.UsePercent},
                                {"mountedOn", disk.MountedOn}};
}

nlohmann::ordered_json toJson(const BlockDevice& device) {
  return nlohmann::ordered_json{{"name", device.Name},         {"path", device.Path},
                                {"size", device.Size},         {"sizeBytes", device.SizeBytes},
                                {"fsType", device.FSType},     {"uuid", device.UUID},
                                {"label", device.Label},       {"mountPoint", device.MountPoint},
                                {"deviceType", device.Type},   {"model", device.Model}};
}

nlohmann::ordered_json toJson(const MountEntry& mount) {
  return nlohmann::ordered_json{
      {"source", mount.Source}, {"mountPoint", mount.MountPoint}, {"fsType", mount.FSType}, {"options", mount.Options}};
}

// Reads from left to right with `i` as the cursor. NAME="sda" MODEL="My Disk" gives NAME as sda
// and MODEL as My Disk: blanks separate pairs only outside the quotes, which is why this line is
// not split with fieldsOf.
std::map<std::string, std::string> parseLsblkPairs(std::string_view line) {
  std::map<std::string, std::string> pairs;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(line.substr(i, eq - i));
    // Every round that gets this far moves past at least one "=", so the loop ends on malformed
    // input too.
    i = eq + 1;
    if (i >= line.size() || line[i] != '"') continue;
    size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) {
      pairs[key] = std::string(line.substr(i + 1));
      break;
    }
    pairs[key] = std::string(line.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return pairs;
}

std::vector<DiskInfo> parseDfOutput(std::string_view text) {
  std::vector<DiskInfo> disks;
  for (std::string_view line : linesOf(utils::trimAsciiSpace(text))) {
    auto f = fieldsOf(line);
    if (f.size() < 7) continue;
    std::string mountedOn(f[6]);
    // Splitting also cut a mount point that contains blanks, so the fields after the seventh are
    // joined back: "/mnt/my" and "disk" become "/mnt/my disk".
    for (size_t k = 7; k < f.size(); ++k) {
      mountedOn += ' ';
      mountedOn += f[k];
    }
    disks.push_back(DiskInfo{.Filesystem = std::string(f[0]),
                             .Type = std::string(f[1]),
                             .Size = std::string(f[2]),
                             .Used = std::string(f[3]),
                             .Avail = std::string(f[4]),
                             .UsePercent = std::string(f[5]),
                             .MountedOn = std::move(mountedOn)});
  }
  return disks;
}

std::map<std::string, int64_t> parseLsblkSizes(std::string_view text) {
  std::map<std::string, int64_t> sizes;
  for (std::string_view line : linesOf(text)) {
    if (isBlank(line)) continue;
    auto pairs = parseLsblkPairs(line);
    // Kept in a named string because from_chars and the end check below compare pointers into the
    // same buffer.
    const std::string size = valueOf(pairs, "SIZE");
    int64_t bytes = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
    // The whole text has to be a number: "20G" stops at the G and counts as 0, and so do an empty
    // value and one too large for 64 bits.
    if (ec != std::errc() || end != size.data() + size.size()) bytes = 0;
    sizes[valueOf(pairs, "NAME")] = bytes;
  }
  return sizes;
}

std::vector<BlockDevice> parseBlockDevices(std::string_view text, const std::map<std::string, int64_t>& sizes) {
  std::vector<BlockDevice> devices;
  for (std::string_view line : linesOf(text)) {
    if (isBlank(line)) continue;
    auto pairs = parseLsblkPairs(line);
    // An absent column becomes an empty string rather than dropping the device. The trimmed MODEL
    // is a view into a temporary, which lives until this initialiser is complete, so it must be
    // copied into a string here.
    BlockDevice device{.Name = valueOf(pairs, "NAME"),
                       .Path = valueOf(pairs, "PATH"),
                       .Size = valueOf(pairs, "SIZE"),
                       .FSType = valueOf(pairs, "FSTYPE"),
                       .UUID = valueOf(pairs, "UUID"),
                       .Label = valueOf(pairs, "LABEL"),
                       .MountPoint = valueOf(pairs, "MOUNTPOINT"),
                       .Type = valueOf(pairs, "TYPE"),
                       .Model = std::string(utils::trimAsciiSpace(valueOf(pairs, "MODEL")))};
    // A device that the size listing lacks keeps SizeBytes at 0, the value for unknown.
    if (auto it = sizes.find(device.Name); it != sizes.end()) device.SizeBytes = it->second;
    devices.push_back(std::move(device));
  }
  return devices;
}

std::vector<MountEntry> parseFindmntOutput(std::string_view text) {
  std::vector<MountEntry> mounts;
  for (std::string_view line : linesOf(utils::trimAsciiSpace(text))) {
    // Splitting at blanks works because findmnt's raw format escapes blanks inside values, so one
    // value stays one field.
    auto f = fieldsOf(line);
    if (f.size() < 4) continue;
    mounts.push_back(MountEntry{.Source = std::string(f[0]),
                                .MountPoint = std::string(f[1]),
                                .FSType = std::string(f[2]),
                                .Options = std::string(f[3])});
  }
  return mounts;
}

Result<std::vector<DiskInfo>> GetDisks(ssh::SSHManager& manager, const std::string& id) {
  // The client itself is not used further. The check gives an unknown session its own NotFound
  // error, without the report's prefix, before any command is run by id.
  if (auto client = sessionOf(manager, id); !client) return fail(std::move(client.error()));
  // In "df | tail" the status would be tail's, and a missing df would read as a host without
  // disks. df also fails when one mount cannot be read (common for other users' FUSE mounts)
  // while it still prints the rest: that stays a report, only a df that printed nothing fails.
  auto out = manager.ExecuteCommandWithTimeout(
      id, "out=$(df -hT) || [ -n \"$out\" ] || exit 1; printf '%s\\n' \"$out\" | tail -n +2", kReportLimit);
  if (!out) return fail(prefixed("获取磁盘信息失败: ", out.error()));
  // The command's tail has already removed the header. This matters because "Mounted on" gives the
  // header eight fields, enough for the parser to take it for a disk.
  return parseDfOutput(*out);
}

Result<std::vector<BlockDevice>> ListBlockDevices(ssh::SSHManager& manager, const std::string& id) {
  if (auto client = sessionOf(manager, id); !client) return fail(std::move(client.error()));
  auto out = manager.ExecuteCommandWithTimeout(id, "lsblk -P -o NAME,PATH,SIZE,FSTYPE,UUID,LABEL,MOUNTPOINT,TYPE,MODEL",
                                              kReportLimit);
  if (!out) return fail(prefixed("获取块设备失败: ", out.error()));
  // Stays empty when the second command fails, and every lookup by name then misses.
  std::map<std::string, int64_t> sizes;
  // Byte sizes are a refinement: without them the listing still stands.
  if (auto bytes = manager.ExecuteCommandWithTimeout(id, "lsblk -b -P -o NAME,SIZE", kReportLimit)) sizes = parseLsblkSizes(*bytes);
  return parseBlockDevices(*out, sizes);
}

Result<std::vector<MountEntry>> ListMounts(ssh::SSHManager& manager, const std::string& id) {
  if (auto client = sessionOf(manager, id); !client) return fail(std::move(client.error()));
  // The column order has to match the field positions that parseFindmntOutput reads: source, mount
  // point, type, options.
  auto out = manager.ExecuteCommandWithTimeout(id, "findmnt -rn -o SOURCE,TARGET,FSTYPE,OPTIONS", kReportLimit);
  if (!out) return fail(prefixed("获取挂载信息失败: ", out.error()));
  return parseFindmntOutput(*out);
}

}  // namespace keldaro::files

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ssh/manager_fwd.h"
#include "utils/result.h"

namespace keldaro::system {

// The inventory of a remote host, read through shell commands.

// What one remote command printed on standard output, or "" when it failed. The inventory runs
// its commands through one of these, one after another.
using CommandOutput = std::function<std::string(const std::string& command)>;

// The inventory of session `sessionId`'s host, its commands run one after another through
// SSHManager::ExecuteCommand. A command that fails leaves its value empty: the inventory shows
// what it could get, so this never fails (an unknown session gives the empty Linux inventory).
nlohmann::ordered_json systemInfo(ssh::SSHManager& manager, const std::string& sessionId);

// The inventory: "uname -s" equal to "Darwin" (ignoring case) picks getDarwinSystemInfo, anything
// else getLinuxSystemInfo. Keys in order: "os" {"name", "version", "arch", "kernel"}, "uptime",
// "cpu" {"model", "cores", "freq", "cache"}, "memory" {"total", "used", "free"}, "disk" (list of
// {"mountpoint", "name", "size", "type"}), "bios" {"vendor", "version", "date"}, "gpu" (list of
// texts). A value no command delivered is "", a list on Linux null.
nlohmann::ordered_json systemInfo(const CommandOutput& run);
nlohmann::ordered_json getLinuxSystemInfo(const CommandOutput& run);
nlohmann::ordered_json getDarwinSystemInfo(const CommandOutput& run);

struct CpuInfo {
  std::string model, cores, freq, cache;
};

// lscpu's "Model name:", "CPU(s):", "CPU MHz:" (with " MHz" added) and "L3 cache:" values; a
// later line wins. Lines such as "NUMA node0 CPU(s): 0-14" list processors rather than count
// them and leave the core count alone.
CpuInfo parseLscpu(std::string_view output);

// The four lines of the macOS processor command: brand, logical processor count, clock in Hz and
// L3 cache in bytes; "freq" ("2600 MHz") and "cache" ("12 MB") stay "" unless their number is a
// whole number above 0.
CpuInfo parseDarwinCPUInfo(std::string_view output);

// One disk of the inventory, keyed like lsblk's -P output in lower case (std::map: sorted keys).
using DiskRecord = std::map<std::string, std::string>;

// `lsblk -o NAME,SIZE,TYPE,MOUNTPOINT -P` lines of type "disk" or "part", in output order.
std::vector<DiskRecord> parseLsblk(std::string_view output);

// `df -h -P` lines without the heading: each "/dev/..." line with six or more fields as
// {"mountpoint" (fields six and on joined by one blank), "name" (no "/dev/"), "size", "type":
// "filesystem"}.
std::vector<DiskRecord> parseDarwinDisks(std::string_view output);

// Memory in whole MiB (1,048,576 bytes).
struct MemoryFigures {
  int64_t total = 0;
  int64_t used = 0;
  int64_t free = 0;
};

// The macOS memory lines: total bytes, then available bytes. The available figure is lowered to
// the total; used = total - available. Errors: "unexpected macOS memory format" (fewer than two
// lines), "invalid macOS memory values" (not whole numbers).
[[nodiscard]] Result<MemoryFigures> parseDarwinMemory(std::string_view output);

// The macOS memory command: prints hw.memsize, then the available bytes (free, inactive and
// speculative pages of vm_stat times hw.pagesize). Shared by the inventory and the statistics.
extern const std::string_view kDarwinMemoryCommand;

}  // namespace keldaro::system

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/context.h"
#include "ssh/manager_fwd.h"
#include "utils/result.h"

namespace keldaro::handlers {

// The remote host of an SSH session of `manager`, read through shell commands
// (SSHManager::ExecuteCommand).
// Answers: {"success": bool, "message"?, "data"?}.
//   GET /api/v1/system/info?sessionId    "data" = systemInfo(); never fails for a failed command
//   GET /api/v1/system/stats?sessionId   "data" = statsResponse(); 500 "stats failed: ..." when
//                                        the script fails, 500 with the parser's text alone
// Both answer 400 "sessionId required" for an empty sessionId.
void GetSystemInfo(http::Context& ctx, ssh::SSHManager& manager);
void GetSystemStats(http::Context& ctx, ssh::SSHManager& manager);

// ---- Readings: pure functions over what the commands printed ----

// What one remote command printed on standard output, or "" when it failed. The inventory runs
// its commands through one of these, one after another.
using CommandOutput = std::function<std::string(const std::string& command)>;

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

struct SystemStats {
  double cpuPercent = 0;
  MemoryFigures memory;
};

// The macOS memory command: prints hw.memsize, then the available bytes (free, inactive and
// speculative pages of vm_stat times hw.pagesize). Shared by the inventory and the statistics.
extern const std::string_view kDarwinMemoryCommand;

// The one script the statistics route runs: it prints "Linux" and two /proc/stat samples 0.3 s
// apart, then MemTotal and MemAvailable in MiB; or "Darwin", the processor use from top, then the
// macOS memory lines. Written for any POSIX-style login shell (sh, bash, zsh).
const std::string& statsScript();

// The figures in the script's output. Errors: "unexpected stats format", "invalid macOS CPU
// stats", parseDarwinMemory's, "unsupported remote operating system".
[[nodiscard]] Result<SystemStats> parseSystemStats(std::string_view output);

// {"cpu": {"percent"}, "memory": {"total", "used", "free"}}: the percent kept within 0 to 100 and
// rounded to the nearest tenth, halves away from zero.
nlohmann::ordered_json statsResponse(const SystemStats& stats);

// ---- Text helpers shared by the readings ----

// `text` without leading and trailing white space, Unicode's included (U+00A0, U+3000, ...).
std::string_view trimSpace(std::string_view text);
// The runs of non-white-space in `text`.
std::vector<std::string_view> splitFields(std::string_view text);
// The lines of `text` split on "\n", each trimmed, empty ones dropped.
std::vector<std::string> nonEmptyLines(std::string_view text);
// True iff `a` and `b` are equal ignoring ASCII case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// The whole of `text` as a decimal integer (an optional sign first); nothing else accepted.
std::optional<int64_t> parseWholeNumber(std::string_view text);

}  // namespace keldaro::handlers

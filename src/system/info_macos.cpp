// The macOS readings: sysctl, vm_stat, sw_vers, df and system_profiler.

#include "system/info.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "system/command_text.h"

namespace keldaro::system {

// vm_stat ends its page counts with a dot, which sub() strips before adding. "%.0f" prints the
// product as plain digits for parseDarwinMemory: 310000 pages of 16384 bytes give 5079040000. The
// extern declaration in the header gives this constant external linkage, which a const at
// namespace scope would otherwise lack.
const std::string_view kDarwinMemoryCommand =
    R"sh(sysctl -n hw.memsize; vm_stat | awk -v ps="$(sysctl -n hw.pagesize)" )sh"
    R"sh('/Pages free:|Pages inactive:|Pages speculative:/ { v = $NF; sub(/\.$/, "", v); s += v } )sh"
    R"sh(END { printf "%.0f\n", s * ps }')sh";

namespace {

using nlohmann::ordered_json;

// Brand (Intel: machdep.cpu.brand_string; else hw.model), logical processors, clock in Hz and L3
// cache in bytes, one per line. Apple silicon has no clock or L3 entry: 0 stands for them. Each
// value is echoed so that a failed sysctl still leaves its line.
constexpr char kDarwinCpuCommand[] =
    R"sh(b=$(sysctl -n machdep.cpu.brand_string 2>/dev/null); [ -n "$b" ] || b=$(sysctl -n hw.model 2>/dev/null); )sh"
    R"sh(echo "$b"; echo "$(sysctl -n hw.logicalcpu 2>/dev/null)"; )sh"
    R"sh(f=$(sysctl -n hw.cpufrequency 2>/dev/null); echo "${f:-0}"; )sh"
    R"sh(c=$(sysctl -n hw.l3cachesize 2>/dev/null); echo "${c:-0}")sh";

// Splitting at ": " leaves the value alone: "Model Name: MacBook Pro" prints "MacBook Pro". The
// first line printed becomes the "version" of "bios" in getDarwinSystemInfo.
constexpr char kDarwinHardwareCommand[] =
    R"sh(system_profiler SPHardwareDataType 2>/dev/null | awk -F': ' '/Model Name:|Model Identifier:/{print $2}')sh";
constexpr char kDarwinDisplaysCommand[] =
    R"sh(system_profiler SPDisplaysDataType 2>/dev/null | awk -F': ' '/Chipset Model:/{print $2}')sh";

constexpr int64_t kMiB = 1024 * 1024;

// Zero gives "", so a figure below one whole MiB looks the same as one that could not be read.
std::string megabytes(int64_t mib) { return mib > 0 ? fmt::format("{} MB", mib) : std::string(); }

// Starting from array() makes an empty list [] rather than null.
ordered_json textList(const std::vector<std::string>& lines) {
  ordered_json list = ordered_json::array();
  for (const auto& line : lines) list.push_back(line);
  return list;
}

}  // namespace

// Tells the values apart by their position alone, so it depends on the line order of
// kDarwinCpuCommand.
CpuInfo parseDarwinCPUInfo(std::string_view output) {
  std::vector<std::string_view> lines;
  std::string_view rest = trimUnicodeSpace(output);
  // Blank lines in the middle are kept on purpose: if the processor count is empty, the clock must
  // still be found at index 2. Dropping them would shift each later value up by one.
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    lines.push_back(rest.substr(0, nl));
  }
  lines.push_back(rest);
  // An index past the end reads as empty, so short output leaves the remaining values "".
  auto line = [&](std::size_t i) { return i < lines.size() ? trimUnicodeSpace(lines[i]) : std::string_view(); };

  CpuInfo cpu{.model = std::string(line(0)), .cores = std::string(line(1))};
  // The 0 the command prints for a missing clock is refused here, so it never shows as "0 MHz".
  // 2600000000 Hz gives "2600 MHz".
  if (auto hz = parseWholeNumber(line(2)); hz && *hz > 0) {
    cpu.freq = fmt::format("{:.0f} MHz", static_cast<double>(*hz) / 1'000'000);
  }
  // The same rule in binary units: 12582912 bytes / 1048576 gives "12 MB".
  if (auto bytes = parseWholeNumber(line(3)); bytes && *bytes > 0) {
    cpu.cache = fmt::format("{:.0f} MB", static_cast<double>(*bytes) / kMiB);
  }
  return cpu;
}

Result<MemoryFigures> parseDarwinMemory(std::string_view output) {
  auto lines = nonEmptyLines(output);
  if (lines.size() < 2) return fail("unexpected macOS memory format");
  auto totalBytes = parseWholeNumber(lines[0]);
  auto availableBytes = parseWholeNumber(lines[1]);
  if (!totalBytes || !availableBytes) return fail("invalid macOS memory values");
  // Both figures are rounded down to whole MiB before the subtraction, so used + free equals total
  // exactly. 17179869184 and 5079040000 bytes give total 16384, free 4843 and used 11541. The min
  // keeps used from going below zero.
  int64_t total = *totalBytes / kMiB;
  int64_t available = std::min(*availableBytes / kMiB, total);
  return MemoryFigures{.total = total, .used = total - available, .free = available};
}

std::vector<DiskRecord> parseDarwinDisks(std::string_view output) {
  std::vector<DiskRecord> disks;
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto fields = splitFields(output.substr(0, nl));
    // The last line may lack a newline; then the whole rest is consumed, which ends the loop.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (fields.size() < 6 || !fields[0].starts_with("/dev/")) continue;
    std::string mountPoint(fields[5]);
    // Splitting broke a mount point with blanks apart: "/dev/disk1s1 466Gi 10Gi 200Gi 5%
    // /Volumes/My Disk" has seven fields, and the last two are joined again to "/Volumes/My Disk".
    // A run of several blanks comes back as one.
    for (std::size_t i = 6; i < fields.size(); ++i) mountPoint += " " + std::string(fields[i]);
    disks.push_back({{"mountpoint", mountPoint},
                     {"name", std::string(fields[0].substr(5))},
                     {"size", std::string(fields[1])},
                     {"type", "filesystem"}});
  }
  return disks;
}

ordered_json getDarwinSystemInfo(const CommandOutput& run) {
  std::string name(trimUnicodeSpace(run("sw_vers -productName")));
  if (name.empty()) name = "macOS";
  std::string version(trimUnicodeSpace(run("sw_vers -productVersion")));
  std::string kernel, arch;
  std::string unameOut = run("uname -r -m");
  if (auto f = splitFields(unameOut); f.size() >= 2) {
    kernel = f[0];
    arch = f[1];
  }
  // The macOS uptime has no -p option, so its full line is passed on, load averages included.
  std::string uptime(trimUnicodeSpace(run("uptime")));
  auto cpu = parseDarwinCPUInfo(run(kDarwinCpuCommand));
  // Set beforehand so that the three keys exist even when the memory output cannot be parsed.
  ordered_json memory{{"total", ""}, {"used", ""}, {"free", ""}};
  if (auto m = parseDarwinMemory(run(std::string(kDarwinMemoryCommand)))) {
    memory = {{"total", megabytes(m->total)}, {"used", megabytes(m->used)}, {"free", megabytes(m->free)}};
  }
  ordered_json disks = ordered_json::array();
  // tail drops the heading line of df.
  for (const auto& disk : parseDarwinDisks(run("df -h -P | tail -n +2"))) {
    ordered_json o = ordered_json::object();
    for (const auto& [key, value] : disk) o[key] = value;
    disks.push_back(std::move(o));
  }
  auto hardware = nonEmptyLines(run(kDarwinHardwareCommand));
  auto gpus = nonEmptyLines(run(kDarwinDisplaysCommand));
  return ordered_json{
      {"os", {{"name", name}, {"version", version}, {"arch", arch}, {"kernel", kernel}}},
      {"uptime", uptime},
      {"cpu", {{"model", cpu.model}, {"cores", cpu.cores}, {"freq", cpu.freq}, {"cache", cpu.cache}}},
      {"memory", std::move(memory)},
      {"disk", std::move(disks)},
      {"bios", {{"vendor", "Apple Inc."}, {"version", hardware.empty() ? "" : hardware[0]}, {"date", ""}}},
      {"gpu", textList(gpus)},
  };
}

}  // namespace keldaro::system

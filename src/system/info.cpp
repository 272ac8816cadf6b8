/*
 * Reads a remote host's inventory by running shell commands one at a time and picking values out
 * of their text. systemInfo first asks for the kernel name and hands over to the macOS or the
 * Linux reader; the Linux one feeds the outputs to small parsers and joins the results into one
 * ordered JSON object. Commands run only through the CommandOutput passed in, so the parsers see
 * plain text and know nothing of sessions. A failed command arrives as an empty string, which the
 * parsers treat as text without values.
 */
#include "system/info.h"

#include <regex>

#include <nlohmann/json.hpp>

#include "ssh/manager.h"
#include "system/command_text.h"

namespace keldaro::system {
namespace {

using nlohmann::ordered_json;

// std::map hands its keys over sorted, so the object reads mountpoint, name, size, type whatever
// the column order of lsblk.
ordered_json diskJson(const DiskRecord& disk) {
  ordered_json o = ordered_json::object();
  for (const auto& [key, value] : disk) o[key] = value;
  return o;
}

// `value` without leading and trailing double quotes, as os-release writes them.
std::string_view unquoted(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

struct OsRelease {
  std::string name = "Linux";
  std::string version;
};

OsRelease parseOsRelease(std::string_view text) {
  OsRelease os;
  std::string_view name;
  for (auto line : splitLines(text)) {
    if (line.starts_with("PRETTY_NAME=")) name = unquoted(line.substr(12));
    if (line.starts_with("VERSION_ID=")) os.version = unquoted(line.substr(11));
  }
  // A missing or empty PRETTY_NAME keeps the default "Linux".
  if (!name.empty()) os.name = name;
  return os;
}

// lspci lines less their bus address.
ordered_json parseGpuLines(std::string_view output) {
  ordered_json gpus;  // null when there is none
  for (auto line : splitLines(output)) {
    line = trimUnicodeSpace(line);
    if (line.empty()) continue;
    // Cuts at the first blank only: "00:02.0 VGA compatible controller: X" becomes "VGA compatible
    // controller: X". A line without a blank is kept whole.
    auto blank = line.find_first_of(" \t");
    gpus.push_back(std::string(blank == std::string_view::npos ? line : line.substr(blank + 1)));
  }
  return gpus;
}

// free -m's "Mem:" line as {"total", "used", "free"} in MB; "" when missing.
ordered_json parseFreeMemory(std::string_view output) {
  std::string total, used, free;
  for (auto line : splitLines(output)) {
    if (!line.starts_with("Mem:")) continue;
    auto f = splitFields(line);
    // f[0] is the label itself, so three figures need four fields: "Mem: 15900 4200 800" gives
    // 15900, 4200 and 800 MB.
    if (f.size() <= 3) continue;
    total = std::string(f[1]) + " MB";
    used = std::string(f[2]) + " MB";
    free = std::string(f[3]) + " MB";
  }
  return ordered_json{{"total", total}, {"used", used}, {"free", free}};
}

}  // namespace

CpuInfo parseLscpu(std::string_view output) {
  CpuInfo cpu;
  for (auto line : splitLines(output)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto rest = line.substr(colon + 1);
    std::string value(trimUnicodeSpace(rest.substr(0, rest.find(':'))));
    if (line.find("Model name:") != std::string_view::npos) {
      cpu.model = value;
    } else if (line.find("CPU(s):") != std::string_view::npos) {
      // "NUMA node0 CPU(s): 0-14" names processors, it does not count them.
      if (trimUnicodeSpace(line.substr(0, colon)) == "CPU(s)") cpu.cores = value;
    } else if (line.find("CPU MHz:") != std::string_view::npos) {
      cpu.freq = value + " MHz";
    } else if (line.find("L3 cache:") != std::string_view::npos) {
      cpu.cache = value;
    }
  }
  return cpu;
}

std::vector<DiskRecord> parseLsblk(std::string_view output) {
  // Static, so the pattern is compiled once. The raw string needs its own delimiter because the
  // pattern itself contains )" and would end a plain one. An empty value such as MOUNTPOINT=""
  // still matches.
  static const std::regex kPair(R"re((\w+)="([^"]*)")re");
  std::vector<DiskRecord> disks;
  for (auto line : splitLines(output)) {
    if (trimUnicodeSpace(line).empty()) continue;
    DiskRecord disk;
    for (std::cregex_iterator it(line.data(), line.data() + line.size(), kPair), end; it != end; ++it) {
      disk[lowerAscii((*it)[1].str())] = (*it)[2].str();
    }
    auto type = disk.find("type");
    // A line without a TYPE pair is dropped like one of another type, for example "loop" or "rom".
    if (type != disk.end() && (type->second == "disk" || type->second == "part")) disks.push_back(std::move(disk));
  }
  return disks;
}

ordered_json getLinuxSystemInfo(const CommandOutput& run) {
  auto os = parseOsRelease(run("cat /etc/os-release"));
  std::string kernel, arch;
  // uname prints the release before the machine whatever the order of its options. The named
  // string keeps the text alive as long as f.
  std::string unameOut = run("uname -r -m");
  if (auto f = splitFields(unameOut); f.size() >= 2) {
    kernel = f[0];
    arch = f[1];
  }
  std::string uptime(trimUnicodeSpace(run("uptime -p")));
  auto cpu = parseLscpu(run("lscpu"));
  auto memory = parseFreeMemory(run("free -m"));
  ordered_json disks;  // null when lsblk lists no disk or partition
  // The records own their strings, so the command's temporary output may be gone while the loop
  // runs.
  for (const auto& disk : parseLsblk(run("lsblk -o NAME,SIZE,TYPE,MOUNTPOINT -P"))) disks.push_back(diskJson(disk));
  std::string vendor(trimUnicodeSpace(run("cat /sys/class/dmi/id/bios_vendor")));
  std::string version(trimUnicodeSpace(run("cat /sys/class/dmi/id/bios_version")));
  std::string date(trimUnicodeSpace(run("cat /sys/class/dmi/id/bios_date")));
  // Without a match grep prints nothing and exits with 1; failure or not, the text is empty and
  // "gpu" stays null.
  auto gpus = parseGpuLines(run("lspci | grep -i 'vga\\|3d\\|display'"));
  return ordered_json{
      {"os", {{"name", os.name}, {"version", os.version}, {"arch", arch}, {"kernel", kernel}}},
      {"uptime", uptime},
      {"cpu", {{"model", cpu.model}, {"cores", cpu.cores}, {"freq", cpu.freq}, {"cache", cpu.cache}}},
      {"memory", std::move(memory)},
      {"disk", std::move(disks)},
      {"bios", {{"vendor", vendor}, {"version", version}, {"date", date}}},
      {"gpu", std::move(gpus)},
  };
}

ordered_json systemInfo(const CommandOutput& run) {
  // The trim removes the newline uname ends with. A failed uname gives "", which is not "Darwin",
  // so the Linux commands are tried.
  if (equalsIgnoringCase(trimUnicodeSpace(run("uname -s")), "Darwin")) return getDarwinSystemInfo(run);
  return getLinuxSystemInfo(run);
}

ordered_json systemInfo(ssh::SSHManager& manager, const std::string& sessionId) {
  return systemInfo([&](const std::string& command) {
    auto out = manager.ExecuteCommand(sessionId, command);
    return out ? std::move(*out) : std::string();
  });
}

}  // namespace keldaro::system

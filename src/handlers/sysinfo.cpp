#include "handlers/sysinfo.h"

#include "handlers/envelope.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <regex>

#include <nlohmann/json.hpp>

#include "ssh/manager.h"
#include "utils/json_text.h"

namespace keldaro::handlers {
namespace {

using nlohmann::ordered_json;

// The code point of the UTF-8 sequence of `len` bytes at the start of `s`.
char32_t decodeRune(std::string_view s, std::size_t len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (len) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

// Unicode's White_Space property.
bool isSpaceRune(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Calls `visit(start, length, isSpace)` for each character of `text`; a byte that starts no valid
// UTF-8 sequence is one character and never a space.
template <class Visit>
void forEachRune(std::string_view text, Visit visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = utils::detail::utf8SequenceLength(text.substr(i));
    bool space = len != 0 && isSpaceRune(decodeRune(text.substr(i), len));
    if (len == 0) len = 1;
    visit(i, len, space);
    i += len;
  }
}

// A decimal number such as "12.5" or "1901984"; infinities and NaN are not numbers here.
std::optional<double> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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
  if (!name.empty()) os.name = name;
  return os;
}

// lspci lines less their bus address.
ordered_json parseGpuLines(std::string_view output) {
  ordered_json gpus;  // null when there is none
  for (auto line : splitLines(output)) {
    line = trimSpace(line);
    if (line.empty()) continue;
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
    if (f.size() <= 3) continue;
    total = std::string(f[1]) + " MB";
    used = std::string(f[2]) + " MB";
    free = std::string(f[3]) + " MB";
  }
  return ordered_json{{"total", total}, {"used", used}, {"free", free}};
}

}  // namespace

// ---- Text helpers ----

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  forEachRune(text, [&](std::size_t at, std::size_t len, bool space) {
    if (space) return;
    begin = std::min(begin, at);
    end = at + len;
  });
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  forEachRune(text, [&](std::size_t at, std::size_t, bool space) {
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  });
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : splitLines(text)) {
    line = trimSpace(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerAscii(a) == lowerAscii(b);
}

std::optional<int64_t> parseWholeNumber(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- Linux inventory ----

CpuInfo parseLscpu(std::string_view output) {
  CpuInfo cpu;
  for (auto line : splitLines(output)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto rest = line.substr(colon + 1);
    std::string value(trimSpace(rest.substr(0, rest.find(':'))));
    if (line.find("Model name:") != std::string_view::npos) {
      cpu.model = value;
    } else if (line.find("CPU(s):") != std::string_view::npos) {
      // "NUMA node0 CPU(s): 0-14" names processors, it does not count them.
      if (trimSpace(line.substr(0, colon)) == "CPU(s)") cpu.cores = value;
    } else if (line.find("CPU MHz:") != std::string_view::npos) {
      cpu.freq = value + " MHz";
    } else if (line.find("L3 cache:") != std::string_view::npos) {
      cpu.cache = value;
    }
  }
  return cpu;
}

std::vector<DiskRecord> parseLsblk(std::string_view output) {
  static const std::regex kPair(R"re((\w+)="([^"]*)")re");
  std::vector<DiskRecord> disks;
  for (auto line : splitLines(output)) {
    if (trimSpace(line).empty()) continue;
    DiskRecord disk;
    for (std::cregex_iterator it(line.data(), line.data() + line.size(), kPair), end; it != end; ++it) {
      disk[lowerAscii((*it)[1].str())] = (*it)[2].str();
    }
    auto type = disk.find("type");
    if (type != disk.end() && (type->second == "disk" || type->second == "part")) disks.push_back(std::move(disk));
  }
  return disks;
}

ordered_json getLinuxSystemInfo(const CommandOutput& run) {
  auto os = parseOsRelease(run("cat /etc/os-release"));
  std::string kernel, arch;
  std::string unameOut = run("uname -r -m");
  if (auto f = splitFields(unameOut); f.size() >= 2) {
    kernel = f[0];
    arch = f[1];
  }
  std::string uptime(trimSpace(run("uptime -p")));
  auto cpu = parseLscpu(run("lscpu"));
  auto memory = parseFreeMemory(run("free -m"));
  ordered_json disks;  // null when lsblk lists no disk or partition
  for (const auto& disk : parseLsblk(run("lsblk -o NAME,SIZE,TYPE,MOUNTPOINT -P"))) disks.push_back(diskJson(disk));
  std::string vendor(trimSpace(run("cat /sys/class/dmi/id/bios_vendor")));
  std::string version(trimSpace(run("cat /sys/class/dmi/id/bios_version")));
  std::string date(trimSpace(run("cat /sys/class/dmi/id/bios_date")));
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
  if (equalsIgnoringCase(trimSpace(run("uname -s")), "Darwin")) return getDarwinSystemInfo(run);
  return getLinuxSystemInfo(run);
}

// ---- Statistics ----

const std::string& statsScript() {
  // awk does the arithmetic so that the remote side needs nothing beyond a POSIX userland;
  // printf "%.0f" keeps large counters from turning into exponent notation.
  static const std::string script = std::string(R"sh(if [ "$(uname -s)" = "Darwin" ]; then
echo Darwin
top -l 2 -n 0 -stats cpu 2>/dev/null | awk '/CPU usage:/ { idle = $7 } END { sub(/%/, "", idle); printf "%.1f\n", 100 - idle }'
)sh") + std::string(kDarwinMemoryCommand) + R"sh(
else
echo Linux
sample='/^cpu / { printf "%.0f %.0f\n", $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9, $5 + $6 }'
awk "$sample" /proc/stat
sleep 0.3
awk "$sample" /proc/stat
awk '/^MemTotal:/ { t = int($2 / 1024) } /^MemAvailable:/ { a = int($2 / 1024) } END { printf "%d\n%d\n", t, a }' /proc/meminfo
fi
)sh";
  return script;
}

Result<SystemStats> parseSystemStats(std::string_view output) {
  auto lines = nonEmptyLines(output);
  if (lines.size() < 4) return fail("unexpected stats format");
  if (equalsIgnoringCase(lines[0], "Darwin")) {
    auto percent = parseDecimal(lines[1]);
    if (!percent) return fail("invalid macOS CPU stats");
    std::string memoryLines;
    for (std::size_t i = 2; i < lines.size(); ++i) memoryLines += (i > 2 ? "\n" : "") + lines[i];
    auto memory = parseDarwinMemory(memoryLines);
    if (!memory) return std::unexpected(std::move(memory.error()));
    return SystemStats{.cpuPercent = *percent, .memory = *memory};
  }
  if (equalsIgnoringCase(lines[0], "Linux") && lines.size() >= 5) {
    SystemStats stats;
    auto first = splitFields(lines[1]);
    auto second = splitFields(lines[2]);
    if (first.size() >= 2 && second.size() >= 2) {
      auto number = [](std::string_view s) { return parseDecimal(s).value_or(0); };
      double delta = number(second[0]) - number(first[0]);
      double idle = number(second[1]) - number(first[1]);
      if (delta > 0) stats.cpuPercent = (1 - idle / delta) * 100;
    }
    int64_t total = parseWholeNumber(lines[3]).value_or(0);
    int64_t available = parseWholeNumber(lines[4]).value_or(0);
    stats.memory = {.total = total, .used = std::max<int64_t>(total - available, 0), .free = available};
    return stats;
  }
  return fail("unsupported remote operating system");
}

ordered_json statsResponse(const SystemStats& stats) {
  double percent = std::clamp(stats.cpuPercent, 0.0, 100.0);
  percent = std::round(percent * 10) / 10;  // std::round takes halves away from zero
  return ordered_json{
      {"cpu", {{"percent", percent}}},
      {"memory", {{"total", stats.memory.total}, {"used", stats.memory.used}, {"free", stats.memory.free}}},
  };
}

// ---- Handlers ----

void GetSystemInfo(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "sessionId required");
  // A failed reading leaves its value empty: the inventory shows what it could get.
  auto data = systemInfo([&](const std::string& command) {
    auto out = manager.ExecuteCommand(id, command);
    return out ? std::move(*out) : std::string();
  });
  ctx.json(200, ordered_json{{"success", true}, {"data", std::move(data)}});
}

void GetSystemStats(http::Context& ctx, ssh::SSHManager& manager) {
  std::string id = ctx.queryOr("sessionId", "");
  if (id.empty()) return answerFailure(ctx, 400, "sessionId required");
  auto out = manager.ExecuteCommand(id, statsScript());
  if (!out) return answerFailure(ctx, 500, "stats failed: " + out.error().message());
  auto stats = parseSystemStats(*out);
  if (!stats) return answerFailure(ctx, 500, stats.error().message());
  ctx.json(200, ordered_json{{"success", true}, {"data", statsResponse(*stats)}});
}

}  // namespace keldaro::handlers

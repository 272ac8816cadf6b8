/*
 * Samples a remote host's processor and memory with one shell script and shapes the figures for
 * JSON. systemStats sends statsScript() and passes the output to parseSystemStats, where the first
 * line picks the macOS or the Linux layout; statsResponse turns the result into the reply. The
 * script's print order and the parser's line indexes form one contract, so a change to either
 * needs the same change in the other.
 */
#include "system/stats.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ssh/manager.h"
#include "system/command_text.h"

namespace keldaro::system {

using nlohmann::ordered_json;

// The /proc/stat counters run from boot, so only the difference of two samples shows current use.
// Each sample line is the total, then idle plus iowait. On macOS awk overwrites idle at each
// match, so the last of top's two samples wins.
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
    // Rejoins the lines from index 2 with newlines between them and none at the end, as
    // parseDarwinMemory takes one text.
    for (std::size_t i = 2; i < lines.size(); ++i) memoryLines += (i > 2 ? "\n" : "") + lines[i];
    auto memory = parseDarwinMemory(memoryLines);
    if (!memory) return std::unexpected(std::move(memory.error()));
    return SystemStats{.cpuPercent = *percent, .memory = *memory};
  }
  // Linux needs five lines: the name, two samples and two memory figures. Shorter output falls
  // through to the last error.
  if (equalsIgnoringCase(lines[0], "Linux") && lines.size() >= 5) {
    SystemStats stats;
    auto first = splitFields(lines[1]);
    auto second = splitFields(lines[2]);
    if (first.size() >= 2 && second.size() >= 2) {
      auto number = [](std::string_view s) { return parseDecimal(s).value_or(0); };
      double delta = number(second[0]) - number(first[0]);
      double idle = number(second[1]) - number(first[1]);
      // Samples "1000 800" and "1100 880" give delta 100 and idle 80, so (1 - 0.8) * 100 = 20
      // percent. Without an advance in the total the percent stays 0, which also avoids dividing
      // by zero.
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
  // Clamped first, then rounded: 104.2 becomes 100, and 12.34 becomes 123.4, 123 and finally 12.3.
  double percent = std::clamp(stats.cpuPercent, 0.0, 100.0);
  percent = std::round(percent * 10) / 10;  // std::round takes halves away from zero
  return ordered_json{
      {"cpu", {{"percent", percent}}},
      {"memory", {{"total", stats.memory.total}, {"used", stats.memory.used}, {"free", stats.memory.free}}},
  };
}

Result<SystemStats> systemStats(ssh::SSHManager& manager, const std::string& sessionId) {
  auto out = manager.ExecuteCommand(sessionId, statsScript());
  if (!out) return fail(std::move(out.error()).wrap("stats failed: "));
  return parseSystemStats(*out);
}

}  // namespace keldaro::system

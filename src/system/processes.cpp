/*
 * Inspects a remote Linux host through shell commands and turns their text output into records
 * that can be written as JSON. Each operation near the end gets a command, sends it through run()
 * under one shared time limit, and either passes the error up or hands the output to a parser. The
 * builders and parsers work on strings alone and no state is kept between calls. Order matters in
 * two places: a PID is checked before its kill command is built, and the start-up listing comes
 * before the path queries, because its unit names make up those queries.
 */
#include "system/processes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ssh/manager.h"
#include "ssh/shell_quote.h"
#include "system/command_text.h"

namespace keldaro::system {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Every command here reads /proc or asks systemd; a host that takes longer is stuck.
constexpr auto kCommandLimit = 30s;
// The largest pid_max Linux allows (PID_MAX_LIMIT on 64-bit).
constexpr int64_t kPidMaxLimit = 4194304;

// Rebuilds free text that splitFields took apart, with one space between words whatever the
// original spacing was. A `from` at or past the end gives an empty string, as for a log line that
// has nothing after its process field.
std::string joinFields(const std::vector<std::string_view>& fields, size_t from) {
  std::string out;
  for (size_t i = from; i < fields.size(); ++i) {
    if (i > from) out += ' ';
    out += fields[i];
  }
  return out;
}

int64_t integerOrZero(std::string_view text) { return parseWholeNumber(text).value_or(0); }

// The emptiness test is needed because all_of is true for an empty range; checkedKillPid relies on
// it to refuse an empty text. The plain range comparison keeps the result independent of the
// locale.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2026-12-19T19:00:01+0000": journalctl's short-iso stamp begins with a four-digit year and "-".
// dmesg's "[33964.913380]" is as long but no time stamp.
bool isIsoTimeStamp(std::string_view field) {
  // The length test comes first so that field[4] is in range for short fields.
  return field.size() > 10 && allDigits(field.substr(0, 4)) && field[4] == '-';
}

// The one way commands leave this code, so a change of limit or call style here reaches every
// operation below.
Result<std::string> run(ssh::SSHManager& manager, const std::string& id, std::string_view command) {
  return manager.ExecuteCommandWithTimeout(id, std::string(command), kCommandLimit);
}

}  // namespace

// A brace list whose entries are all pairs starting with a string becomes a JSON object, and
// ordered_json keeps the keys in the order written here.
ordered_json toJson(const ProcessInfo& info) {
  return {{"pid", info.PID},   {"user", info.User},       {"cpu", info.CPU}, {"mem", info.Mem},
          {"time", info.Time}, {"command", info.Command}, {"name", info.Name}};
}

ordered_json toJson(const DiskInfo& info) {
  return {{"mountPoint", info.MountPoint}, {"total", info.Total}, {"used", info.Used}, {"free", info.Free},
          {"usePercent", info.UsePercent}};
}

ordered_json toJson(const HistoryInfo& info) {
  return {{"time", info.Time}, {"process", info.Process}, {"message", info.Message}};
}

ordered_json toJson(const StartupUnit& unit) { return {{"name", unit.Name}, {"state", unit.State}, {"path", unit.Path}}; }

ordered_json toJson(const PortOwner& owner) {
  return {{"pid", owner.PID}, {"name", owner.Name}, {"command", owner.Command}, {"protocol", owner.Protocol},
          {"port", owner.Port}};
}

// ---- process list and kill ----

std::string processListCommand() { return "LC_ALL=C.UTF-8 ps aux --sort=-%cpu"; }

std::string processName(std::string_view command) {
  auto fields = splitFields(command);
  if (fields.empty()) return "";
  std::string_view word = fields.front();
  // The path is cut before the brackets, so a bracketed name containing a slash loses what stands
  // before it: "[kworker/0:1-events]" becomes "0:1-events]" here and "0:1-events" below.
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  constexpr std::string_view kCut = "[]:";
  auto first = word.find_first_not_of(kCut);
  // Nothing but brackets and colons is left, or the word ended in "/" and is now empty; `last`
  // below would be npos too.
  if (first == std::string_view::npos) return "";
  auto last = word.find_last_not_of(kCut);
  return std::string(word.substr(first, last - first + 1));
}

std::vector<ProcessInfo> parseProcessList(std::string_view output) {
  std::vector<ProcessInfo> rows;
  auto lines = splitLines(output);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the first line can be the header, so a later row whose user name begins with "USER" is
    // kept.
    if (i == 0 && lines[i].starts_with("USER")) continue;
    auto fields = splitFields(trimUnicodeSpace(lines[i]));
    // ps aux prints ten columns and then the command. Field 9 is TIME, and everything from field
    // 10 on is the command, which has more than one field when it has arguments.
    if (fields.size() < 11) continue;
    ProcessInfo row{.PID = std::string(fields[1]),
                    .User = std::string(fields[0]),
                    .CPU = parseDecimal(fields[2]).value_or(0),
                    .Mem = parseDecimal(fields[3]).value_or(0),
                    .Time = std::string(fields[9]),
                    .Command = joinFields(fields, 10)};
    row.Name = processName(row.Command);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Unknown or empty input falls back to the polite signal. Since the result is one of two
// constants, the caller's text never reaches the shell.
std::string killSignal(std::string_view signal) { return signal == "force" || signal == "9" ? "-9" : "-15"; }

Result<int64_t> checkedKillPid(std::string_view text) {
  // Digits only: "-1" would signal every process the user may signal, "-<n>" a process group.
  // Seven digits hold every real PID; more could only overflow.
  if (!allDigits(text) || text.size() > 7) return fail("PID 必须是正整数", ErrorKind::InvalidArgument);
  int64_t pid = 0;
  // The result needs no check: one to seven digits always parse and fit in 64 bits.
  std::from_chars(text.data(), text.data() + text.size(), pid);
  // 0 is the shell's own process group; "01" is init as well.
  if (pid == 0 || pid > kPidMaxLimit) return fail("PID 必须是正整数", ErrorKind::InvalidArgument);
  // Compared as a number, so padded forms such as "0000001" are refused too.
  if (pid == 1) return fail("不能结束 PID 1 (系统初始化进程)", ErrorKind::InvalidArgument);
  return pid;
}

std::string killCommand(std::string_view signal, int64_t pid) {
  return fmt::format("kill {} {}", killSignal(signal), pid);
}

// ---- performance ----

ordered_json parsePerformanceData(std::string_view meminfo, std::string_view netDev, std::string_view df,
                                  std::string_view stat) {
  // std::less<> lets memValue look up a string_view without building a string for each key.
  std::map<std::string, int64_t, std::less<>> mem;
  for (std::string_view line : splitLines(meminfo)) {
    auto fields = splitFields(line);
    if (fields.size() < 2) continue;
    std::string_view key = fields[0];
    // "MemTotal:" is stored as "MemTotal", the form the lookups below use.
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    mem[std::string(key)] = integerOrZero(fields[1]);
  }
  auto memValue = [&](std::string_view key) -> int64_t {
    // A key the host's kernel does not report reads as 0 and is not an error.
    auto it = mem.find(key);
    return it == mem.end() ? 0 : it->second;
  };

  int64_t rx = 0, tx = 0;
  for (std::string_view line : splitLines(netDev)) {
    // The two header lines of /proc/net/dev have no colon and drop out here.
    if (line.find(':') == std::string_view::npos) continue;
    std::string spaced(line);
    // The first counter may touch the interface name: "eth0:1234" would be a single field, and all
    // later indexes would be off by one. `fields` points into `spaced`, so the copy must live as
    // long as they are read.
    std::replace(spaced.begin(), spaced.end(), ':', ' ');
    auto fields = splitFields(spaced);
    if (fields.size() <= 9 || fields[0] == "lo") continue;
    // After the name come eight receive columns and then the transmit columns, so field 1 is bytes
    // received and field 9 bytes sent. Both count up over time; a rate needs the difference
    // between two samples.
    rx += integerOrZero(fields[1]);
    tx += integerOrZero(fields[9]);
  }

  ordered_json disks;  // null when there is none
  auto dfLines = splitLines(df);
  // Starts at 1 to pass over df's header line.
  for (size_t i = 1; i < dfLines.size(); ++i) {
    auto fields = splitFields(dfLines[i]);
    if (fields.size() < 6) continue;
    // A mount point with blanks keeps only its first word: df's columns are not quoted.
    disks.push_back(toJson(DiskInfo{.MountPoint = std::string(fields[5]),
                                    .Total = std::string(fields[1]),
                                    .Used = std::string(fields[2]),
                                    .Free = std::string(fields[3]),
                                    .UsePercent = std::string(fields[4])}));
  }

  ordered_json sample{
      {"mem",
       {{"total", memValue("MemTotal")},
        {"free", memValue("MemFree")},
        {"available", memValue("MemAvailable")},
        {"buffers", memValue("Buffers")},
        {"cached", memValue("Cached")}}},
      {"net", {{"rxBytes", rx}, {"txBytes", tx}}},
      {"disk", std::move(disks)},
  };
  auto cpuFields = splitFields(stat);
  // More than four fields means "cpu" plus at least user, nice, system and idle time. With fewer,
  // the key is left out altogether.
  if (cpuFields.size() > 4) {
    ordered_json raw = ordered_json::array();
    for (auto f : cpuFields) raw.push_back(std::string(f));
    sample["cpuRaw"] = std::move(raw);
  }
  return sample;
}

// ---- start-up units ----

std::vector<StartupUnit> parseStartupListing(std::string_view output) {
  std::vector<StartupUnit> units;
  for (std::string_view line : splitLines(output)) {
    std::string_view trimmed = trimUnicodeSpace(line);
    if (trimmed.empty() || trimmed.starts_with("UNIT FILE")) continue;
    auto fields = splitFields(trimmed);
    if (fields.size() < 2) continue;
    // "15 unit files listed." closes the listing.
    if (allDigits(fields[0]) && trimmed.find(" unit files listed") != std::string_view::npos) continue;
    units.push_back({.Name = std::string(fields[0]), .State = std::string(fields[1])});
  }
  return units;
}

bool isTemplateUnit(std::string_view name) { return name.find("@.") != std::string_view::npos; }

std::vector<std::string> startupPathCommands(const std::vector<StartupUnit>& units) {
  // systemctl show refuses a template (getty@.service, enabled on most hosts) and then prints
  // nothing for the whole batch.
  std::vector<std::string_view> names;
  // `names` holds views into the strings of `units`, which stays unchanged until the commands are
  // built.
  for (const auto& unit : units) {
    if (!isTemplateUnit(unit.Name)) names.push_back(unit.Name);
  }
  std::vector<std::string> commands;
  for (size_t start = 0; start < names.size(); start += kStartupBatchSize) {
    // The "--" ends the options, so a unit such as "-.mount" is taken as a name. With 120 names
    // the loop makes commands of 50, 50 and 20; with none it makes no command.
    std::string command = "systemctl show -p Id,FragmentPath --";
    for (size_t i = start; i < std::min(names.size(), start + kStartupBatchSize); ++i) {
      command += ' ';
      command += ssh::shellQuoteSingle(names[i]);
    }
    commands.push_back(std::move(command));
  }
  return commands;
}

std::map<std::string, std::string> parseUnitPaths(std::string_view output) {
  std::map<std::string, std::string> paths;
  std::string id, path;
  // Stores the block read so far and clears both values, so that a block without a FragmentPath=
  // line cannot inherit the path of the one before. Repeated blank lines do nothing, as `id` is
  // then empty.
  auto record = [&] {
    if (!id.empty()) paths[id] = path;
    id.clear();
    path.clear();
  };
  for (std::string_view line : splitLines(output)) {
    std::string_view trimmed = trimUnicodeSpace(line);
    if (trimmed.empty()) {
      record();
    } else if (trimmed.starts_with("Id=")) {
      id = trimmed.substr(3);
    } else if (trimmed.starts_with("FragmentPath=")) {
      path = trimmed.substr(13);
    }
  }
  // The last block need not be followed by a blank line, so it is stored here.
  record();
  return paths;
}

// ---- history ----

bool journalHasEntries(std::string_view output) {
  for (std::string_view line : splitLines(output)) {
    std::string_view trimmed = trimUnicodeSpace(line);
    // Lines starting with "-- " are journalctl's own remarks, not log entries.
    if (!trimmed.empty() && !trimmed.starts_with("-- ")) return true;
  }
  return false;
}

std::vector<HistoryInfo> parseHistory(std::string_view output) {
  std::vector<HistoryInfo> rows;
  for (std::string_view line : splitLines(output)) {
    std::string_view trimmed = trimUnicodeSpace(line);
    auto fields = splitFields(trimmed);
    if (fields.size() < 3) continue;
    if (isIsoTimeStamp(fields[0])) {
      std::string_view process = fields[2];
      if (process.back() == ':') process.remove_suffix(1);
      // "2026-12-19T19:00:01+0000 web1 sshd[812]: Accepted key" gives the stamp, "sshd[812]" and
      // "Accepted key"; the host name in field 1 is dropped.
      rows.push_back({.Time = std::string(fields[0]), .Process = std::string(process), .Message = joinFields(fields, 3)});
    } else {
      rows.push_back({.Time = "System", .Process = "Kernel", .Message = std::string(line)});
    }
  }
  // Both journalctl and dmesg print the oldest line first.
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// ---- port owner ----

std::string findByPortScript(int port) {
  // The port is the only value in the script, as four hexadecimal digits. find stops at the
  // first descriptor linked to the socket; a process name may hold blanks and parentheses, so it
  // is the text between the first "(" and the last ")" of stat.
  return fmt::format(R"sh(hex={:04X}
for proto in tcp tcp6; do
  table=/proc/net/$proto
  [ -e "$table" ] || continue
  for inode in $(awk -v p="$hex" 'NR > 1 {{ n = split($2, a, ":"); if (toupper(a[n]) == p) print $10 }}' "$table"); do
    fd=$(find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\[$inode\]" -print -quit 2>/dev/null)
    [ -n "$fd" ] || continue
    pid=$(printf '%s' "$fd" | cut -d/ -f3)
    cmd=$(tr '\000' ' ' < "/proc/$pid/cmdline" 2>/dev/null)
    cmd=${{cmd% }}
    stat=$(cat "/proc/$pid/stat" 2>/dev/null)
    name=${{stat#*\(}}
    name=${{name%\)*}}
    [ -n "$cmd" ] || cmd="[$name]"
    printf '%s|%s|%s|%s\n' "$pid" "$name" "$cmd" "$proto"
    exit 0
  done
done
)sh",
                     port);
}

PortLookup parsePortLookup(std::string_view output, int port) {
  std::string_view text = trimUnicodeSpace(output);
  // The script prints nothing when it finds no holder, so the default result, NotFound, is the
  // answer.
  if (text.empty()) return {};
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    auto bar = text.find('|');
    if (bar == std::string_view::npos) break;
    parts.push_back(text.substr(0, bar));
    text.remove_prefix(bar + 1);
  }
  parts.push_back(text);
  // Fewer than three bars means the output is not the script's result line, which is reported
  // apart from "no owner".
  if (parts.size() < 4) return {.kind = PortLookup::Kind::Unreadable};
  return {.kind = PortLookup::Kind::Found,
          .owner = {.PID = std::string(parts[0]),
                    .Name = std::string(parts[1]),
                    .Command = std::string(parts[2]),
                    .Protocol = std::string(parts[3]),
                    .Port = port}};
}

// ---- operations ----

Result<std::vector<ProcessInfo>> ListProcesses(ssh::SSHManager& manager, const std::string& id) {
  auto out = run(manager, id, processListCommand());
  if (!out) return fail(std::move(out.error()));
  return parseProcessList(*out);
}

Result<void> KillProcess(ssh::SSHManager& manager, const std::string& id, std::string_view pid,
                         std::string_view signal) {
  auto checked = checkedKillPid(pid);
  if (!checked) return fail(std::move(checked.error()));
  // The command is built from the parsed number, not the caller's text: "0812" is sent as 812.
  auto out = run(manager, id, killCommand(signal, *checked));
  if (!out) return fail(std::move(out.error()));
  return {};
}

Result<ordered_json> GetPerformance(ssh::SSHManager& manager, const std::string& id) {
  // The four readings are separate commands, so they are taken at slightly different moments.
  auto meminfo = run(manager, id, kMeminfoCommand);
  if (!meminfo) return fail(std::move(meminfo.error()).wrap("Failed to read meminfo: "));
  auto netDev = run(manager, id, kNetDevCommand);
  if (!netDev) return fail(std::move(netDev.error()).wrap("Failed to read net/dev: "));
  auto df = run(manager, id, kDiskCommand);
  if (!df) return fail(std::move(df.error()).wrap("Failed to read df: "));
  auto stat = run(manager, id, kCpuStatCommand);
  if (!stat) return fail(std::move(stat.error()).wrap("Failed to read stat: "));
  return parsePerformanceData(*meminfo, *netDev, *df, *stat);
}

Result<std::vector<StartupUnit>> ListStartup(ssh::SSHManager& manager, const std::string& id) {
  auto out = run(manager, id, kStartupListCommand);
  if (!out) return fail(std::move(out.error()));
  auto units = parseStartupListing(*out);
  std::map<std::string, std::string> paths;
  for (const auto& command : startupPathCommands(units)) {
    auto shown = run(manager, id, command);
    if (!shown) {
      spdlog::info("Failed to fetch paths for startup batch: {}", shown.error().message());
      continue;
    }
    // merge keeps the entry already present if a later batch names the same unit again.
    paths.merge(parseUnitPaths(*shown));
  }
  for (auto& unit : units) {
    if (auto it = paths.find(unit.Name); it != paths.end()) unit.Path = it->second;
  }
  return units;
}

Result<std::vector<HistoryInfo>> GetAppHistory(ssh::SSHManager& manager, const std::string& id) {
  auto journal = run(manager, id, kJournalCommand);
  // The entry test must come before parsing: parseHistory would turn the "-- No entries --" banner
  // into a row and the kernel ring would never be asked.
  if (journal && journalHasEntries(*journal)) return parseHistory(*journal);
  auto ring = run(manager, id, kKernelRingCommand);
  if (!ring) return fail(std::move(ring.error()));
  return parseHistory(*ring);
}

Result<PortLookup> FindProcessByPort(ssh::SSHManager& manager, const std::string& id, int port) {
  // The port is matched in the zero-padded form of /proc/net/tcp, so 80 is searched as 0050. A
  // socket whose holder the remote user may not inspect also ends as NotFound, because the script
  // discards find's errors.
  auto out = run(manager, id, findByPortScript(port));
  if (!out) return fail(std::move(out.error()));
  return parsePortLookup(*out, port);
}

}  // namespace keldaro::system

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ssh/manager_fwd.h"
#include "utils/result.h"

// The process manager of a remote host: the running processes (and ending one), a performance
// sample, the enabled start-up units, the recent system log and the owner of a TCP port. Each
// operation runs a few fixed commands; the only values that reach a command are checked numbers
// and unit names read back from systemctl, each as one single-quoted shell word.

namespace keldaro::system {

// One row of the process list.
struct ProcessInfo {
  std::string PID;
  std::string User;
  double CPU = 0;
  double Mem = 0;
  std::string Time;     // cumulative CPU time as ps prints it
  std::string Command;  // the command line, runs of white space as single spaces
  std::string Name;     // processName(Command)
};

// One file system of the performance sample, as df -h prints it.
struct DiskInfo {
  std::string MountPoint;
  std::string Total;
  std::string Used;
  std::string Free;
  std::string UsePercent;  // with its "%"
};

// One system log line.
struct HistoryInfo {
  std::string Time;
  std::string Process;
  std::string Message;
};

// One enabled unit file; Path stays empty when systemctl did not name its file.
struct StartupUnit {
  std::string Name;
  std::string State;
  std::string Path;
};

// The process that holds a TCP socket on a port.
struct PortOwner {
  std::string PID;
  std::string Name;
  std::string Command;
  std::string Protocol;  // "tcp" or "tcp6", the table the socket was found in
  int Port = 0;
};

// {"pid", "user", "cpu", "mem", "time", "command", "name"}.
nlohmann::ordered_json toJson(const ProcessInfo& info);
// {"mountPoint", "total", "used", "free", "usePercent"}.
nlohmann::ordered_json toJson(const DiskInfo& info);
// {"time", "process", "message"}.
nlohmann::ordered_json toJson(const HistoryInfo& info);
// {"name", "state", "path"}.
nlohmann::ordered_json toJson(const StartupUnit& unit);
// {"pid", "name", "command", "protocol", "port"}.
nlohmann::ordered_json toJson(const PortOwner& owner);

// ---- commands and parsers; pure ----

// ps in a UTF-8 locale: in the C locale ps prints every non-ASCII byte of a command as "?".
std::string processListCommand();
// The first word of `command` after its last "/", without leading and trailing "[", "]" and ":"
// ("/usr/sbin/sshd" and "sshd:" give sshd, "[kworker/0:1-events]" gives 0:1-events).
std::string processName(std::string_view command);
// The rows of ps aux, in its order. The header line and lines of fewer than 11 fields are
// skipped; a CPU or memory share that does not parse is 0.
std::vector<ProcessInfo> parseProcessList(std::string_view output);

// "-9" for "force" or "9", else "-15".
std::string killSignal(std::string_view signal);
// The PID `text` names, for kill: one or more decimal digits, at most 4194304 (the kernel's
// largest pid_max). Refused with InvalidArgument: anything else (a sign, blanks, an empty text),
// 0 (kill would signal the remote shell's own process group) and 1 (init).
[[nodiscard]] Result<int64_t> checkedKillPid(std::string_view text);
std::string killCommand(std::string_view signal, int64_t pid);

// The commands of the performance sample, in the order they run.
inline constexpr std::string_view kMeminfoCommand = "cat /proc/meminfo";
inline constexpr std::string_view kNetDevCommand = "cat /proc/net/dev";
inline constexpr std::string_view kDiskCommand = "df -h";
inline constexpr std::string_view kCpuStatCommand = "grep '^cpu ' /proc/stat";
// {"mem": {"total", "free", "available", "buffers", "cached"} in kB, "net": {"rxBytes",
// "txBytes"} over every interface but lo, "disk": [DiskInfo] or null, "cpuRaw": the fields of the
// cpu line ("cpu" first), present only with more than four fields}. Numbers that do not parse
// count 0.
nlohmann::ordered_json parsePerformanceData(std::string_view meminfo, std::string_view netDev, std::string_view df,
                                            std::string_view stat);

inline constexpr std::string_view kStartupListCommand = "systemctl list-unit-files --state=enabled --no-pager --plain";
inline constexpr size_t kStartupBatchSize = 50;
// The unit-file rows of the listing, Path empty; the header and the closing count line are no
// entries.
std::vector<StartupUnit> parseStartupListing(std::string_view output);
// True iff `name` is a template unit ("getty@.service"), which has no file of its own to show.
bool isTemplateUnit(std::string_view name);
// One systemctl show command per kStartupBatchSize units, in listing order, templates left out
// (their Path stays empty).
std::vector<std::string> startupPathCommands(const std::vector<StartupUnit>& units);
// Unit name to fragment path from systemctl show's blocks of Id= and FragmentPath= lines.
std::map<std::string, std::string> parseUnitPaths(std::string_view output);

inline constexpr std::string_view kJournalCommand = "journalctl -n 100 --no-pager --output=short-iso";
// The last 100 lines of the kernel ring. dmesg runs apart from tail so that its failure (a
// non-root user where dmesg_restrict is set) fails the command instead of answering nothing.
inline constexpr std::string_view kKernelRingCommand = "out=$(dmesg) || exit; printf '%s\\n' \"$out\" | tail -n 100";
// True iff journalctl's `output` holds a log line. journalctl exits 0 with only its
// "-- No entries --" banner when there is no journal or the user may read none of it.
bool journalHasEntries(std::string_view output);
// The log lines, newest first. A line whose first field is an ISO time stamp gives that field,
// the third field without a trailing ":" and the rest of the line; any other line of at least
// three fields gives "System", "Kernel" and the whole line.
std::vector<HistoryInfo> parseHistory(std::string_view output);

// Prints "pid|name|command line|protocol" for the first socket in /proc/net/tcp, then
// /proc/net/tcp6, whose local port is `port` and which a process holds open; nothing when there
// is none. REQUIRES: 1 <= port <= 65535.
std::string findByPortScript(int port);
// What the script printed.
struct PortLookup {
  enum class Kind { Found, NotFound, Unreadable } kind = Kind::NotFound;
  PortOwner owner;  // set when Found
};
PortLookup parsePortLookup(std::string_view output, int port);

// ---- operations on session `id` of `manager`, which must outlive the call; any thread ----
// Failures carry the command API's message unchanged ("会话不存在" for an unknown session, the
// command's standard error for a failed one) unless stated otherwise.

[[nodiscard]] Result<std::vector<ProcessInfo>> ListProcesses(ssh::SSHManager& manager, const std::string& id);
// Sends killSignal(signal) to checkedKillPid(pid); its refusal comes back before anything runs.
[[nodiscard]] Result<void> KillProcess(ssh::SSHManager& manager, const std::string& id, std::string_view pid,
                                       std::string_view signal);
// The four commands one after the other; the first failure ends it, wrapped as "Failed to read
// meminfo: ", "Failed to read net/dev: ", "Failed to read df: " or "Failed to read stat: ".
[[nodiscard]] Result<nlohmann::ordered_json> GetPerformance(ssh::SSHManager& manager, const std::string& id);
// The enabled unit files with their paths. A failed path batch is logged and leaves its units'
// paths empty; only the listing's failure fails.
[[nodiscard]] Result<std::vector<StartupUnit>> ListStartup(ssh::SSHManager& manager, const std::string& id);
// The journal's last 100 lines, else (journalctl failed or has no entries) the kernel ring's;
// newest first. Fails with the kernel ring command's error.
[[nodiscard]] Result<std::vector<HistoryInfo>> GetAppHistory(ssh::SSHManager& manager, const std::string& id);
// REQUIRES: 1 <= port <= 65535.
[[nodiscard]] Result<PortLookup> FindProcessByPort(ssh::SSHManager& manager, const std::string& id, int port);

}  // namespace keldaro::system

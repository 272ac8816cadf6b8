#include "system/services.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ssh/exit_status.h"
#include "ssh/manager.h"
#include "ssh/shell_quote.h"
#include "system/command_text.h"

namespace keldaro::system {
namespace {

using namespace std::chrono_literals;
using ssh::shellQuoteSingle;

// A start or stop waits for the unit's own job, whose default time-out is 90 s.
constexpr auto kActionLimit = 150s;
constexpr auto kCommandLimit = 60s;

// systemd's UNIT_NAME_MAX less its terminating NUL.
constexpr size_t kMaxUnitName = 255;
constexpr std::string_view kServiceSuffix = ".service";

bool isUnitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
         c == '_' || c == '-';
}

// The outcome of a script run with ExecuteWithInput as a result: a non-zero exit is a failure
// carrying the script's standard error.
Result<void> scriptOutcome(Result<ssh::CommandResult> run) {
  if (!run) return fail(std::move(run.error()));
  if (ssh::exitedCleanly(run->exit)) return {};
  return fail(fmt::format("命令执行失败: {}, stderr: {}", ssh::exitFailureText(run->exit), trimUnicodeSpace(run->err)));
}

}  // namespace

nlohmann::ordered_json toJson(const ServiceRow& row) {
  return {{"unit", row.unit}, {"load", row.load}, {"active", row.active},
          {"sub", row.sub}, {"description", row.description}, {"enabled", row.enabled}};
}

Result<std::string> normalizeUnitName(std::string_view name) {
  std::string unit(trimUnicodeSpace(name));
  if (unit.empty()) return fail("服务名不能为空", ErrorKind::InvalidArgument);
  for (char c : unit) {
    if (!isUnitNameChar(c)) return fail("服务名包含非法字符", ErrorKind::InvalidArgument);
  }
  if (unit.find("..") != std::string::npos) return fail("服务名非法", ErrorKind::InvalidArgument);
  if (!unit.ends_with(kServiceSuffix)) unit += kServiceSuffix;
  // systemctl reads a leading "-" as an option; systemd names no unit with an empty prefix
  // (".service", "@x.service") and none longer than its limit.
  std::string_view prefix = std::string_view(unit).substr(0, unit.size() - kServiceSuffix.size());
  prefix = prefix.substr(0, prefix.find('@'));
  if (unit.front() == '-' || prefix.empty() || unit.size() > kMaxUnitName) {
    return fail("服务名非法", ErrorKind::InvalidArgument);
  }
  return unit;
}

std::string sanitizeUnitValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trimUnicodeSpace(out));
}

std::string unitFilePath(std::string_view unit) { return std::string(kUnitFolder) + std::string(unit); }

bool isServiceAction(std::string_view action) {
  return action == "start" || action == "stop" || action == "restart" || action == "enable" || action == "disable";
}

bool holdsUnitEndMarker(std::string_view content) {
  for (auto line : splitLines(content)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == kUnitEndMarker) return true;
  }
  return false;
}

std::string newUnitText(const NewService& service) {
  std::string description = sanitizeUnitValue(service.description);
  if (description.empty()) description = sanitizeUnitValue(service.unit);
  std::string text = "[Unit]\nDescription=" + description + "\nAfter=network.target\n\n[Service]\nType=simple\n";
  text += "ExecStart=" + sanitizeUnitValue(service.execStart) + "\n";
  if (auto dir = sanitizeUnitValue(service.workingDir); !dir.empty()) text += "WorkingDirectory=" + dir + "\n";
  if (auto user = sanitizeUnitValue(service.user); !user.empty()) text += "User=" + user + "\n";
  text += "Restart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

int journalLineCount(std::optional<std::string_view> lines) {
  constexpr int kDefault = 200;
  if (!lines) return kDefault;
  auto n = parseWholeNumber(*lines);
  if (!n || *n < 1 || *n > 2000) return kDefault;
  return static_cast<int>(*n);
}

std::string listUnitsCommand() { return "systemctl list-units --type=service --all --no-pager --plain"; }

std::string listUnitFilesCommand() { return "systemctl list-unit-files --type=service --no-pager --plain"; }

std::string serviceActionCommand(std::string_view action, std::string_view unit) {
  return "systemctl " + std::string(action) + " " + shellQuoteSingle(unit);
}

std::string fragmentPathCommand(std::string_view unit) {
  return "systemctl show -p FragmentPath --value -- " + shellQuoteSingle(unit);
}

std::string catUnitCommand(std::string_view unit) { return "systemctl cat -- " + shellQuoteSingle(unit); }

std::string unitExistsCommand(std::string_view unit) {
  return "test -e " + shellQuoteSingle(unitFilePath(unit)) + " && echo EXISTS || echo OK";
}

std::string writeUnitScript(std::string_view unit, UnitWrite mode) {
  // The content comes on standard input: a unit may hold secrets (Environment=), which must not
  // show in the host's process list, and one argument is limited to 128 KiB. The sibling lives in
  // the unit folder so that the rename stays on one file system; its name ends in no unit type, so
  // a daemon-reload in between ignores it. The EXIT trap removes it on every way out; after the
  // rename it names nothing. mv -T refuses to move into a folder standing at the unit's path.
  std::string script = "f=" + shellQuoteSingle(unitFilePath(unit)) + "\n";
  if (mode == UnitWrite::Replace) {
    // Without the backup the first state would be lost: a failed copy stops the save.
    script += "if [ -e \"$f\" ] && [ ! -e \"$f.keldaro.bak\" ]; then cp -p -- \"$f\" \"$f.keldaro.bak\" || exit 1; fi\n";
  }
  script +=
      "tmp=$(mktemp \"$f.keldaro.XXXXXX\") || exit 1\n"
      "trap 'rm -f -- \"$tmp\"' EXIT\n"
      "trap 'exit 1' HUP INT TERM\n"
      "cat > \"$tmp\" || exit 1\n"
      "if [ -e \"$f\" ]; then chmod --reference=\"$f\" -- \"$tmp\" && chown --reference=\"$f\" -- \"$tmp\"; "
      "else chmod 0644 -- \"$tmp\"; fi || exit 1\n";
  // A hard link never replaces: a unit someone made since the existence test stays. The trap
  // then removes only the sibling's name.
  script += mode == UnitWrite::Replace ? "mv -f -T -- \"$tmp\" \"$f\" || exit 1\n" : "ln -T -- \"$tmp\" \"$f\" || exit 1\n";
  script += "systemctl daemon-reload";
  return script;
}

std::string deleteUnitScript(std::string_view unit) {
  auto u = shellQuoteSingle(unit);
  // stop, disable and reset-failed may fail for a unit systemd no longer knows: that is no
  // failure of the delete. The removal is the one step that is.
  return "systemctl stop " + u + " 2>/dev/null; systemctl disable " + u + " 2>/dev/null; rm -f -- " +
         shellQuoteSingle(unitFilePath(unit)) + " || exit 1; systemctl daemon-reload; systemctl reset-failed " + u +
         " 2>/dev/null; true";
}

std::string startCommand(std::string_view unit, bool enable) {
  return (enable ? "systemctl enable --now " : "systemctl start ") + shellQuoteSingle(unit);
}

std::string journalCommand(std::string_view unit, int lines) {
  return fmt::format("journalctl -u {} -n {} --no-pager 2>&1", shellQuoteSingle(unit), lines);
}

std::map<std::string, std::string> parseUnitFileStates(std::string_view output) {
  std::map<std::string, std::string> states;
  for (auto line : splitLines(output)) {
    auto fields = splitFields(line);
    if (fields.size() < 2 || !fields[0].ends_with(kServiceSuffix)) continue;
    states.insert_or_assign(std::string(fields[0]), std::string(fields[1]));
  }
  return states;
}

std::vector<ServiceRow> parseServiceUnits(std::string_view output, const std::map<std::string, std::string>& states) {
  std::vector<ServiceRow> rows;
  for (auto line : splitLines(output)) {
    auto fields = splitFields(line);
    if (fields.size() < 4 || !fields[0].ends_with(kServiceSuffix)) continue;
    ServiceRow row{.unit = std::string(fields[0]),
                   .load = std::string(fields[1]),
                   .active = std::string(fields[2]),
                   .sub = std::string(fields[3])};
    for (size_t i = 4; i < fields.size(); ++i) {
      if (i > 4) row.description += ' ';
      row.description += fields[i];
    }
    if (auto it = states.find(row.unit); it != states.end()) row.enabled = it->second;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<ServiceRow>> ListServices(ssh::SSHManager& manager, const std::string& id) {
  auto units = manager.ExecuteCommandWithTimeout(id, listUnitsCommand(), kCommandLimit);
  if (!units) return fail(std::move(units.error()));
  // Without the file states every row just has an empty enablement.
  auto files = manager.ExecuteCommandWithTimeout(id, listUnitFilesCommand(), kCommandLimit);
  return parseServiceUnits(*units, files ? parseUnitFileStates(*files) : std::map<std::string, std::string>{});
}

Result<std::string> RunServiceAction(ssh::SSHManager& manager, const std::string& id, const std::string& action,
                                     const std::string& unit) {
  return manager.ExecuteCommandWithTimeout(id, serviceActionCommand(action, unit), kActionLimit);
}

std::string UnitFragmentPath(ssh::SSHManager& manager, const std::string& id, const std::string& unit) {
  auto out = manager.ExecuteCommandWithTimeout(id, fragmentPathCommand(unit), kCommandLimit);
  return out ? std::string(trimUnicodeSpace(*out)) : std::string();
}

Result<UnitFile> ReadUnit(ssh::SSHManager& manager, const std::string& id, const std::string& unit) {
  UnitFile file{.path = UnitFragmentPath(manager, id, unit)};
  auto content = manager.ExecuteCommandWithTimeout(id, catUnitCommand(unit), kCommandLimit);
  if (!content) return fail(std::move(content.error()));
  file.content = std::move(*content);
  return file;
}

Result<void> SaveUnit(ssh::SSHManager& manager, const std::string& id, const std::string& unit,
                      const std::string& content) {
  return scriptOutcome(manager.ExecuteWithInput(id, writeUnitScript(unit, UnitWrite::Replace), content, kCommandLimit));
}

bool UnitFileExists(ssh::SSHManager& manager, const std::string& id, const std::string& unit) {
  auto out = manager.ExecuteCommandWithTimeout(id, unitExistsCommand(unit), kCommandLimit);
  return out && out->find("EXISTS") != std::string::npos;
}

Result<void> WriteNewUnit(ssh::SSHManager& manager, const std::string& id, const NewService& service) {
  return scriptOutcome(
      manager.ExecuteWithInput(id, writeUnitScript(service.unit, UnitWrite::Create), newUnitText(service), kCommandLimit));
}

Result<void> StartNewUnit(ssh::SSHManager& manager, const std::string& id, const NewService& service) {
  auto out = manager.ExecuteCommandWithTimeout(id, startCommand(service.unit, service.autoStart), kActionLimit);
  if (!out) return fail(std::move(out.error()));
  return {};
}

Result<void> DeleteUnit(ssh::SSHManager& manager, const std::string& id, const std::string& unit) {
  auto out = manager.ExecuteCommandWithTimeout(id, deleteUnitScript(unit), kActionLimit);
  if (!out) return fail(std::move(out.error()));
  return {};
}

Result<std::string> ServiceJournal(ssh::SSHManager& manager, const std::string& id, const std::string& unit,
                                   int lines) {
  return manager.ExecuteCommandWithTimeout(id, journalCommand(unit, lines), kCommandLimit);
}

}  // namespace keldaro::system

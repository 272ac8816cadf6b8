#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ssh/manager_fwd.h"
#include "utils/result.h"

// The systemd services of a remote host: listing, start/stop/enable/disable, reading and writing
// unit files under /etc/systemd/system and reading a service's journal. Every unit name that
// reaches a command has passed normalizeUnitName and is one single-quoted shell word; unit
// contents travel on the command's standard input, never on its command line. The commands run as
// the session's user (changing services normally needs root); nothing adds sudo.

namespace keldaro::system {

// Where the unit files written here live.
inline constexpr std::string_view kUnitFolder = "/etc/systemd/system/";
// A line that save refuses in unit contents.
inline constexpr std::string_view kUnitEndMarker = "KELDARO_UNIT_EOF";

// One row of the service listing.
struct ServiceRow {
  std::string unit;
  std::string load;
  std::string active;
  std::string sub;
  std::string description;  // the rest of the row joined by single spaces; may be empty
  std::string enabled;      // the unit file's state (enabled, static, ...), empty when unknown
};

// {"unit", "load", "active", "sub", "description", "enabled"}.
nlohmann::ordered_json toJson(const ServiceRow& row);

// A unit file as systemctl shows it.
struct UnitFile {
  std::string path;     // FragmentPath; empty when systemd knows no file for the unit
  std::string content;  // what `systemctl cat` prints: the file and its drop-ins, each behind a comment
};

// The create form.
struct NewService {
  std::string unit;  // normalised
  std::string description;
  std::string execStart;
  std::string workingDir;
  std::string user;
  bool autoStart = false;
};

// ---- names, values and texts; pure ----

// `name` trimmed, with ".service" appended unless it ends so. Errors (InvalidArgument), in the
// order checked: blank "服务名不能为空"; a character other than an ASCII letter, digit, "@", ".",
// "_" or "-" "服务名包含非法字符"; "..", a leading "-" (systemctl would read an option), an
// empty name before ".service" or "@", or more than 255 bytes (systemd's limit) "服务名非法".
[[nodiscard]] Result<std::string> normalizeUnitName(std::string_view name);
// `value` on one line: carriage returns and line feeds become spaces, then it is trimmed.
std::string sanitizeUnitValue(std::string_view value);
// kUnitFolder + `unit`.
std::string unitFilePath(std::string_view unit);
// True iff `action` is start, stop, restart, enable or disable.
bool isServiceAction(std::string_view action);
// True iff a line of `content` is exactly kUnitEndMarker (a final "\r" aside).
bool holdsUnitEndMarker(std::string_view content);
// The unit file the create form makes: [Unit] with Description (the unit name when the
// description is blank) and After=network.target, [Service] simple with ExecStart and the optional
// WorkingDirectory and User, Restart=on-failure, [Install] WantedBy=multi-user.target. Values are
// sanitised; every line ends with "\n".
std::string newUnitText(const NewService& service);
// The number of journal lines for a `lines` query value: 200 unless it is a decimal 1 to 2000.
int journalLineCount(std::optional<std::string_view> lines);

// The command texts.
std::string listUnitsCommand();
std::string listUnitFilesCommand();
std::string serviceActionCommand(std::string_view action, std::string_view unit);
std::string fragmentPathCommand(std::string_view unit);
std::string catUnitCommand(std::string_view unit);
std::string unitExistsCommand(std::string_view unit);
enum class UnitWrite {
  Replace,  // back up an existing file, then replace it
  Create,   // only where no file is
};
// Writes standard input to the unit file through a sibling in the unit folder, so the file is
// the old one or the new one, never a part, and reloads. Replace first copies an existing file to
// its path + ".keldaro.bak" unless that exists (the backup keeps the state before the first
// save), then renames the sibling over it; Create links the sibling in place and fails where a
// file is. A failed backup, write or rename exits non-zero and leaves the file as it was, no
// sibling behind; so does a failed daemon-reload, after the write.
std::string writeUnitScript(std::string_view unit, UnitWrite mode);
// Stops, disables and removes the unit file, reloads. Exits non-zero only when the removal fails.
std::string deleteUnitScript(std::string_view unit);
std::string startCommand(std::string_view unit, bool enable);
std::string journalCommand(std::string_view unit, int lines);

// ---- parsers; pure ----

// Unit file states from `systemctl list-unit-files --plain`: first field to second field for
// every line whose first field ends with ".service".
std::map<std::string, std::string> parseUnitFileStates(std::string_view output);
// The service rows of `systemctl list-units --plain`, in its order: lines of four fields or more
// whose first field ends with ".service"; header, legend and count lines are none.
std::vector<ServiceRow> parseServiceUnits(std::string_view output, const std::map<std::string, std::string>& states);

// ---- operations on session `id` of `manager`, which must outlive the call; any thread ----
// `unit` is normalised. Failures are the command API's errors ("会话不存在" for an unknown
// session, the remote standard error for a failed command); a route puts its words in front.

[[nodiscard]] Result<std::vector<ServiceRow>> ListServices(ssh::SSHManager& manager, const std::string& id);
// The command's standard output.
[[nodiscard]] Result<std::string> RunServiceAction(ssh::SSHManager& manager, const std::string& id,
                                                   const std::string& action, const std::string& unit);
// FragmentPath trimmed; empty when the lookup fails.
std::string UnitFragmentPath(ssh::SSHManager& manager, const std::string& id, const std::string& unit);
[[nodiscard]] Result<UnitFile> ReadUnit(ssh::SSHManager& manager, const std::string& id, const std::string& unit);
// writeUnitScript with backup, `content` on standard input.
[[nodiscard]] Result<void> SaveUnit(ssh::SSHManager& manager, const std::string& id, const std::string& unit,
                                    const std::string& content);
// True iff the unit file exists under kUnitFolder; a failed test counts as absent.
bool UnitFileExists(ssh::SSHManager& manager, const std::string& id, const std::string& unit);
// Writes newUnitText(service) (no backup) and reloads.
[[nodiscard]] Result<void> WriteNewUnit(ssh::SSHManager& manager, const std::string& id, const NewService& service);
// startCommand(service.unit, service.autoStart).
[[nodiscard]] Result<void> StartNewUnit(ssh::SSHManager& manager, const std::string& id, const NewService& service);
[[nodiscard]] Result<void> DeleteUnit(ssh::SSHManager& manager, const std::string& id, const std::string& unit);
// The journal text (error lines included); an error when journalctl fails.
[[nodiscard]] Result<std::string> ServiceJournal(ssh::SSHManager& manager, const std::string& id,
                                                 const std::string& unit, int lines);

}  // namespace keldaro::system

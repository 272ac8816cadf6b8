/*
 * Checks the text side of service management without running systemctl: the rules for unit names
 * and values, the commands and unit files built from them, and the parsers for two captured
 * listings. A name is completed and checked by normalizeUnitName, and the command builders are
 * then tried with such complete names. The two listings belong together: parseServiceUnits takes
 * the map made by parseUnitFileStates and fills in each row's enabled state from it. Rows are
 * compared as dumped JSON, so key order counts too.
 */
#include "system/services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/files.h"

namespace keldaro::system {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Output of systemctl 252 captured on a Debian 12 host.
std::string capture(const std::string& name) {
  fs::path path = fs::path(KELDARO_VECTORS_FILE).parent_path() / "services" / name;
  std::string text = test::readFile(path);
  // An empty file counts as missing. EXPECT is used because ASSERT cannot leave a function that
  // returns a string.
  EXPECT_FALSE(text.empty()) << "missing capture " << path;
  return text;
}

// ---- unit names and values ----

TEST(NormalizeUnitName, AcceptsAndCompletesNames) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"nginx", "nginx.service"},
      {"nginx.service", "nginx.service"},
      {"  nginx \t", "nginx.service"},
      {"getty@tty1", "getty@tty1.service"},
      {"getty@.service", "getty@.service"},
      {"backup.timer", "backup.timer.service"},
      {"my_app-2", "my_app-2.service"},
      {"a-", "a-.service"},
      {std::string(247, 'a'), std::string(247, 'a') + ".service"},  // 255 bytes, systemd's limit
  };
  // Blanks around the name are trimmed, and ".service" is added unless the name already ends in
  // it. Other unit types are not recognised, so "backup.timer" becomes "backup.timer.service". The
  // limit is for the completed name: 247 letters and 8 for the suffix make 255.
  for (const auto& c : cases) {
    auto unit = normalizeUnitName(c.in);
    // Printed through the error, and asserted so that *unit is not read when there is no value.
    ASSERT_TRUE(unit) << c.in << ": " << unit.error().message();
    EXPECT_EQ(*unit, c.want) << c.in;
  }
}

TEST(NormalizeUnitName, RefusesWithTheFirstRuleBroken) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "服务名不能为空"},
      {" \t\n", "服务名不能为空"},
      {"my app", "服务名包含非法字符"},
      {"a;reboot", "服务名包含非法字符"},
      {"服务", "服务名包含非法字符"},
      {"../../etc/passwd", "服务名包含非法字符"},  // "/" before ".."
      {"a/b", "服务名包含非法字符"},
      {"x'y", "服务名包含非法字符"},
      {"a\\x2db", "服务名包含非法字符"},
      {"a\nb", "服务名包含非法字符"},
      {"a..b", "服务名非法"},
      {"..", "服务名非法"},
      // systemctl would take these for options.
      {"-h", "服务名非法"},
      {"--now", "服务名非法"},
      {"-.service", "服务名非法"},
      // systemd names no unit so.
      {".service", "服务名非法"},
      {"@x", "服务名非法"},
      {std::string(248, 'a'), "服务名非法"},
  };
  // The rules run in a fixed order: empty after trimming, then forbidden characters, then the
  // shape and length of the name. "../../etc/passwd" breaks two of them and reports the character,
  // while ".." has only allowed characters and fails on its shape. 248 letters would make 256 with
  // the suffix, one too many.
  for (const auto& c : cases) {
    auto unit = normalizeUnitName(c.in);
    ASSERT_FALSE(unit) << c.in << " gave " << *unit;
    EXPECT_EQ(unit.error().message(), c.want) << c.in;
    // The kind of error is the same for every rule; only the message tells them apart.
    EXPECT_TRUE(unit.error().is(ErrorKind::InvalidArgument)) << c.in;
  }
}

TEST(SanitizeUnitValue, KeepsOneLine) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"My service", "My service"},
      {"  two\nlines \r\n", "two lines"},
      {"a\r\nb", "a  b"},
      {"\n[Service]\nExecStartPre=/bin/evil", "[Service] ExecStartPre=/bin/evil"},
      {"中文 描述", "中文 描述"},
      {"\n\r ", ""},
  };
  // Each line break character becomes one blank and the ends are trimmed, so "a\r\nb" gives two
  // blanks. A value thus stays on its own line and cannot start another section or setting in the
  // unit file.
  for (const auto& c : cases) EXPECT_EQ(sanitizeUnitValue(c.in), c.want) << c.in;
}

TEST(ServiceActions, OnlyTheFiveAreAccepted) {
  for (const char* a : {"start", "stop", "restart", "enable", "disable"}) EXPECT_TRUE(isServiceAction(a)) << a;
  // The comparison is exact: upper case or a trailing blank is enough to be turned down.
  for (const char* a : {"reload", "mask", "Start", "", "start ", "kill"}) EXPECT_FALSE(isServiceAction(a)) << a;
}

TEST(UnitEndMarker, OnlyAWholeLineCounts) {
  struct Case {
    std::string content;
    bool want;
  };
  const Case cases[] = {
      {"[Unit]\nKELDARO_UNIT_EOF\n", true},
      {"KELDARO_UNIT_EOF", true},
      {"[Unit]\r\nKELDARO_UNIT_EOF\r\n", true},
      {"# KELDARO_UNIT_EOF\n", false},
      {"KELDARO_UNIT_EOF \n", false},
      {"Description=KELDARO_UNIT_EOF\n", false},
      {"", false},
  };
  // The marker has to fill the line. A carriage return at its end is ignored and a last line
  // without a line break counts, but a trailing blank or any text in front makes it an ordinary
  // line.
  for (const auto& c : cases) EXPECT_EQ(holdsUnitEndMarker(c.content), c.want) << c.content;
}

TEST(NewUnitText, FullAndMinimalForms) {
  // The values go through the same clean-up as above: the line break in the description becomes a
  // blank, and the ends of the command are trimmed.
  EXPECT_EQ(newUnitText({.unit = "web.service",
                         .description = "Web\nfront",
                         .execStart = " /usr/bin/web --port 80\r\n",
                         .workingDir = "/srv/web",
                         .user = "www-data"}),
            "[Unit]\nDescription=Web front\nAfter=network.target\n\n[Service]\nType=simple\n"
            "ExecStart=/usr/bin/web --port 80\nWorkingDirectory=/srv/web\nUser=www-data\nRestart=on-failure\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  // Values made of blanks count as absent. The description falls back to the unit name, and the
  // lines for the folder and the user are left out, not written empty.
  EXPECT_EQ(newUnitText({.unit = "job.service", .description = " \n", .execStart = "/bin/job", .workingDir = " ", .user = "\n"}),
            "[Unit]\nDescription=job.service\nAfter=network.target\n\n[Service]\nType=simple\n"
            "ExecStart=/bin/job\nRestart=on-failure\n\n[Install]\nWantedBy=multi-user.target\n");
}

TEST(JournalLineCount, DefaultsOutsideOneToTwoThousand) {
  struct Case {
    std::optional<std::string> in;
    int want;
  };
  const Case cases[] = {
      {std::nullopt, 200}, {"50", 50}, {"1", 1}, {"2000", 2000}, {"2001", 200}, {"5000", 200}, {"0", 200},
      {"-5", 200},         {"abc", 200}, {"", 200}, {"10x", 200}, {"99999999999999999999", 200},
  };
  // A number outside 1 to 2000 is replaced by 200, not pulled to the nearest limit: "2001" gives
  // 200 as well. The whole text has to be a number, so "10x" gets the default too.
  for (const auto& c : cases) {
    // Both branches need one type, hence the explicit optional of a string_view. The view points
    // into c.in, which outlives the call.
    EXPECT_EQ(journalLineCount(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt), c.want)
        << c.in.value_or("<none>");
  }
}

TEST(ServiceCommands, QuoteEveryUnitAndPath) {
  EXPECT_EQ(serviceActionCommand("restart", "a.service"), "systemctl restart 'a.service'");
  // With --value the path is printed without its "FragmentPath=" prefix.
  EXPECT_EQ(fragmentPathCommand("a.service"), "systemctl show -p FragmentPath --value -- 'a.service'");
  EXPECT_EQ(catUnitCommand("a.service"), "systemctl cat -- 'a.service'");
  // Both outcomes print a word and exit with 0, so the answer is in the output and not in the
  // status.
  EXPECT_EQ(unitExistsCommand("a.service"), "test -e '/etc/systemd/system/a.service' && echo EXISTS || echo OK");
  // With the flag set, one command both enables and starts the unit; without it the unit is only
  // started.
  EXPECT_EQ(startCommand("a.service", true), "systemctl enable --now 'a.service'");
  EXPECT_EQ(startCommand("a.service", false), "systemctl start 'a.service'");
  // stderr is joined to the output, so a message from journalctl shows up in place of the log.
  EXPECT_EQ(journalCommand("a.service", 20), "journalctl -u 'a.service' -n 20 --no-pager 2>&1");
  EXPECT_NE(writeUnitScript("a.service", UnitWrite::Replace).find("f='/etc/systemd/system/a.service'\n"), std::string::npos);
  // The script for a new unit does not mention the .keldaro.bak name at all.
  EXPECT_EQ(writeUnitScript("a.service", UnitWrite::Create).find(".keldaro.bak"), std::string::npos);
}

// ---- parsers ----

TEST(ParseUnitFileStates, CapturedListing) {
  auto states = parseUnitFileStates(capture("list_unit_files.txt"));
  const std::map<std::string, std::string> want = {
      {"ssh.service", "enabled"}, {"getty@.service", "enabled"}, {"dbus.service", "static"},
      {"sshd.service", "alias"},  {"hwclock.service", "masked"}, {"console-getty.service", "enabled-runtime"},
  };
  // states[unit] would add a missing unit with an empty state. The comparison here fails then, and
  // the added entry also changes the size checked below.
  for (const auto& [unit, state] : want) EXPECT_EQ(states[unit], state) << unit;
  EXPECT_FALSE(states.contains("UNIT")) << "header read as a row";
  EXPECT_EQ(states.size(), 99u);  // the count line of the capture
}

TEST(ParseServiceUnits, CapturedListingKeepsRowsAndDropsLegend) {
  const std::string text = capture("list_units.txt");
  // States are looked up by the full unit name, which is why both captures are needed here.
  auto rows = parseServiceUnits(text, parseUnitFileStates(capture("list_unit_files.txt")));
  ASSERT_FALSE(rows.empty());
  for (const auto& r : rows) {
    EXPECT_TRUE(r.unit.ends_with(".service")) << r.unit;
    EXPECT_FALSE(r.load.empty() || r.active.empty() || r.sub.empty()) << r.unit;
  }
  // Every line naming a service up to the blank line before the legend is a row, in order.
  std::vector<std::string> listed;
  // Builds the expected names straight from the text, apart from the parser under test. Each turn
  // takes one line, and a last line without a line break sets the position to the end of the text,
  // which ends the loop.
  for (size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty()) break;
    auto first = line.substr(0, line.find(' '));
    // Also leaves out the header, whose first word does not end in ".service".
    if (first.ends_with(".service")) listed.push_back(first);
  }
  // Equal sizes are asserted first, because the loop below uses one index for both lists.
  ASSERT_EQ(rows.size(), listed.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].unit, listed[i]);

  EXPECT_EQ(rows.size(), 67u);  // the count line of the capture
  const std::map<std::string, std::string> want = {
      {"ssh.service",
       R"({"unit":"ssh.service","load":"loaded","active":"active","sub":"running",)"
       R"("description":"OpenBSD Secure Shell server","enabled":"enabled"})"},
      {"console-getty.service",
       R"({"unit":"console-getty.service","load":"loaded","active":"active","sub":"running",)"
       R"("description":"Console Getty","enabled":"enabled-runtime"})"},
      // An instance has no unit file of its own: the template's state is not its.
      {"getty@tty1.service",
       R"({"unit":"getty@tty1.service","load":"loaded","active":"inactive","sub":"dead",)"
       R"("description":"Getty on tty1","enabled":""})"},
      {"NetworkManager.service",
       R"({"unit":"NetworkManager.service","load":"not-found","active":"inactive","sub":"dead",)"
       R"("description":"NetworkManager.service","enabled":""})"},
  };
  size_t seen = 0;
  for (const auto& r : rows) {
    if (auto it = want.find(r.unit); it != want.end()) {
      ++seen;
      EXPECT_EQ(toJson(r).dump(), it->second);
    }
  }
  // Without this count a wanted unit that is missing from the rows would go unnoticed, since the
  // loop compares only the units it meets.
  EXPECT_EQ(seen, want.size());
}

TEST(ParseServiceUnits, RowShapes) {
  // Only a.service has a state here, so a row for any other unit must show "" as enabled.
  const std::map<std::string, std::string> states = {{"a.service", "enabled"}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // toJson dumps
  };
  // An empty list means that no row may come out. A line needs the unit, load, active and sub
  // fields and a name ending in ".service"; the description may be missing and is then "".
  const Case cases[] = {
      {"description with runs of blanks",
       "a.service loaded active running  Two   words here\n",
       {R"({"unit":"a.service","load":"loaded","active":"active","sub":"running","description":"Two words here","enabled":"enabled"})"}},
      {"no description",
       "b.service not-found inactive dead\n",
       {R"({"unit":"b.service","load":"not-found","active":"inactive","sub":"dead","description":"","enabled":""})"}},
      {"too few fields and other types",
       "c.service loaded active\nd.socket loaded active running Socket\nLOAD   = Reflects whether the unit definition was properly loaded.\n",
       {}},
      {"legend and count after a row",
       "UNIT LOAD ACTIVE SUB DESCRIPTION\na.service loaded failed failed A\n\n"
       "LOAD   = Reflects whether the unit definition was properly loaded.\n"
       "ACTIVE = The high-level unit activation state, i.e. generalization of SUB.\n"
       "SUB    = The low-level unit activation state, values depend on unit type.\n"
       "1 loaded units listed.\nTo show all installed unit files use 'systemctl list-unit-files'.\n",
       {R"({"unit":"a.service","load":"loaded","active":"failed","sub":"failed","description":"A","enabled":"enabled"})"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parseServiceUnits(c.text, states);
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(toJson(r).dump());
    // Comparing whole lists checks the number and the order of the rows along with their content.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace keldaro::system

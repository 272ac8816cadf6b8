/*
 * Feeds captured and hand-written command output to the parsers for processes, performance,
 * start-up units, history and port owners, and pins the text of the commands that go with them.
 * Nearly all of it is text in, rows or JSON out; the port script alone is run, by /bin/sh, against
 * sockets that this process holds open. Two tests join a builder to its parser:
 * startupPathCommands takes the rows of parseStartupListing, and parsePortLookup reads what
 * findByPortScript printed. JSON is compared as dumped text, so the order of the keys counts as
 * well as their values.
 */
#include "system/processes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/loopback_listener.h"
#include "support/process.h"

namespace keldaro::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Outputs captured on a Debian 12 host.
std::string captured(const std::string& name) {
  // The captures lie in "processes" beside the vectors file, whose path is set at build time.
  fs::path path = fs::path(KELDARO_VECTORS_FILE).parent_path() / "processes" / name;
  std::ifstream in(path, std::ios::binary);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // string. A missing file therefore gives "" and the caller goes on.
  EXPECT_TRUE(in) << "missing " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- process list ----

TEST(ProcessName, FirstWordWithoutFolderAndBrackets) {
  struct Case {
    const char* command;
    const char* name;
  } cases[] = {
      {"/usr/sbin/sshd -D", "sshd"},
      {"sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups", "sshd"},
      {"[kworker/0:1-events]", "0:1-events"},
      {"[kdamond.0]", "kdamond.0"},
      {"wächter mit leer 300", "wächter"},
      {"/opt/app/", ""},
      {"[]", ""},
      {"", ""},
  };
  // The first word is cut after its last slash even inside brackets: "[kworker/0:1-events]" leaves
  // "0:1-events]" and then "0:1-events". A closing colon goes as well, so "sshd:" gives "sshd". A
  // word that ends in a slash leaves nothing.
  for (const auto& c : cases) EXPECT_EQ(processName(c.command), c.name) << c.command;
}

TEST(ProcessListParse, CapturedPsOutput) {
  auto rows = parseProcessList(captured("ps_aux.txt"));
  ASSERT_EQ(rows.size(), 24u);  // every line but the header
  EXPECT_EQ(rows[0].PID, "27033");
  EXPECT_EQ(rows[0].User, "root");
  EXPECT_DOUBLE_EQ(rows[0].CPU, 100);
  EXPECT_DOUBLE_EQ(rows[0].Mem, 1.8);
  EXPECT_EQ(rows[0].Time, "0:10");
  EXPECT_EQ(rows[0].Name, "cc1plus");
  EXPECT_TRUE(rows[0].Command.starts_with("/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus -quiet -I /work/wt-proc/src"));
  const auto& kthread = rows[20];
  EXPECT_EQ(kthread.PID, "5717");
  EXPECT_EQ(kthread.Command, "[kworker/14:2H-kblockd]");
  EXPECT_EQ(kthread.Name, "14:2H-kblockd");
  EXPECT_EQ(rows[8].Name, "sshd");
}

TEST(ProcessListParse, EdgeLines) {
  // Of these five lines two become rows: the header, the blank line and the line without a command
  // are dropped. Runs of blanks and tabs shrink to one blank, the carriage return goes, and
  // leading blanks do not shift the columns.
  auto rows = parseProcessList(
      "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
      "\n"
      "bob 42 x 1,5 1 1 ? S 10:00 0:01 /bin/prog   with   runs\tof  blanks\r\n"
      "bob 43 0.0 0.0 1 1 ? S 10:00 0:01\n"  // ten fields: no command
      "  alice   44   2.5 0.1 1 1 pts/0 R 10:00 1:02:03 top  \n");
  // A number that does not parse costs only its own value: bob's first line stays a row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Command, "/bin/prog with runs of blanks");
  EXPECT_EQ(rows[0].CPU, 0);  // does not parse
  EXPECT_EQ(rows[0].Mem, 0);  // a decimal comma is no number here
  EXPECT_EQ(rows[1].PID, "44");
  EXPECT_EQ(rows[1].Time, "1:02:03");
  auto j = toJson(rows[1]);
  EXPECT_TRUE(j["cpu"].is_number());
  // The pid stays a string while cpu and mem are numbers, and the keys keep this order instead of
  // being sorted.
  EXPECT_EQ(j.dump(), R"({"pid":"44","user":"alice","cpu":2.5,"mem":0.1,"time":"1:02:03","command":"top","name":"top"})");
}

// ---- kill ----

TEST(KillCommand, SignalAndPid) {
  struct Case {
    const char* signal;
    const char* command;
  } cases[] = {
      {"force", "kill -9 4242"}, {"9", "kill -9 4242"}, {"", "kill -15 4242"},
      {"15", "kill -15 4242"},   {"FORCE", "kill -15 4242"}, {"-9", "kill -15 4242"},
  };
  // Just the exact words "force" and "9" give signal 9. Anything else, "FORCE" and "-9" included,
  // falls back to 15 and is not refused.
  for (const auto& c : cases) EXPECT_EQ(killCommand(c.signal, 4242), c.command) << c.signal;
}

TEST(CheckedKillPid, OnlyPlainPositiveNumbersOtherThanInit) {
  struct Case {
    const char* pid;
    int64_t want;  // 0: refused
  } cases[] = {
      {"4242", 4242}, {"2", 2}, {"0004242", 4242}, {"4194304", 4194304},
      {"1", 0},       {"01", 0}, {"0", 0},          {"-1", 0},   {"-4242", 0},   {"+4242", 0},
      {"", 0},        {" 42", 0}, {"42 ", 0},       {"42;id", 0}, {"$(id)", 0},  {"4194305", 0},
      {"99999999999999999999", 0}, {"٤٢", 0},
  };
  // The check is on the value as well as on the form: "0004242" passes as 4242, but "01" is
  // refused because it is 1. 4194304 is the largest number accepted. Signs, blanks, digits outside
  // ASCII and numbers too long for an int64_t are refused.
  for (const auto& c : cases) {
    auto pid = checkedKillPid(c.pid);
    if (c.want == 0) {
      ASSERT_FALSE(pid) << c.pid;
      EXPECT_TRUE(pid.error().is(ErrorKind::InvalidArgument)) << c.pid;
    } else {
      // Stops the test before *pid is read from an error.
      ASSERT_TRUE(pid) << c.pid;
      EXPECT_EQ(*pid, c.want) << c.pid;
    }
  }
  // PID 1 is a positive number, so it has a message of its own; "-5" fails the earlier rule about
  // the form.
  EXPECT_EQ(checkedKillPid("1").error().message(), "不能结束 PID 1 (系统初始化进程)");
  EXPECT_EQ(checkedKillPid("-5").error().message(), "PID 必须是正整数");
}

// ---- performance ----

TEST(PerformanceParse, CapturedOutputs) {
  // All four arguments are plain text, so a swapped pair would still compile: memory, network,
  // disks, CPU.
  auto sample = parsePerformanceData(captured("meminfo.txt"), captured("net_dev.txt"), captured("df_h.txt"),
                                     captured("stat.txt"));
  // The kB figures are passed on as they stand, without conversion to bytes.
  EXPECT_EQ(sample["mem"].dump(),
            R"({"total":24680700,"free":8185096,"available":20949272,"buffers":159728,"cached":12658548})");
  // eth0 alone: lo's 724 GB never count.
  EXPECT_EQ(sample["net"].dump(), R"({"rxBytes":240746309,"txBytes":962923})");
  ASSERT_EQ(sample["disk"].size(), 5u);
  // Sizes and percentages stay the text that df printed, unit letter and "%" included.
  EXPECT_EQ(sample["disk"][2].dump(),
            R"({"mountPoint":"/","total":"252G","used":"44G","free":"52G","usePercent":"46%"})");
  // The whole line is kept as strings, with the "cpu" label as element 0, so the first counter is
  // element 1.
  EXPECT_EQ(sample["cpuRaw"].dump(),
            R"(["cpu","19385108","258819","3689087","26153723","145236","0","192900","1783977","0","0"])");
}

TEST(PerformanceParse, MissingAndOddInput) {
  // Each source is damaged in its own way. "x" does not parse and counts as 0, a key without a
  // value is ignored, lo is skipped and tun0 is too short, which leaves both network sums at 0.
  auto sample = parsePerformanceData("MemTotal: 100 kB\nMemFree: x kB\nOnlyKey:\n",
                                     "Inter-| Receive\n face |bytes\n lo: 5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n"
                                     " tun0: 10 1 0 0 0 0 0 0\n",  // too few fields
                                     "Filesystem Size Used Avail Use% Mounted on\n", "cpu 1 2 3\n");
  EXPECT_EQ(sample["mem"].dump(), R"({"total":100,"free":0,"available":0,"buffers":0,"cached":0})");
  EXPECT_EQ(sample["net"].dump(), R"({"rxBytes":0,"txBytes":0})");
  // operator[] on a non-const object adds a missing key as null, so this holds for an absent
  // "disk" as well as for a null one. The next check uses contains, which tells the two apart.
  EXPECT_TRUE(sample["disk"].is_null());
  EXPECT_FALSE(sample.contains("cpuRaw"));
  // Columns are split at blanks and the sixth one is the mount point, so "/mnt/my disk" is
  // reported as "/mnt/my".
  auto spaced = parsePerformanceData("", "", "Filesystem Size Used Avail Use% Mounted on\n/dev/sdb1 1G 1M 1G 1% /mnt/my disk\n", "");
  EXPECT_EQ(spaced["disk"][0]["mountPoint"], "/mnt/my");
}

// ---- start-up units ----

TEST(StartupListing, CapturedListingHasNoCountLine) {
  auto units = parseStartupListing(captured("list_unit_files.txt"));
  ASSERT_EQ(units.size(), 15u);
  EXPECT_EQ(units.front().Name, "e2scrub_reap.service");
  EXPECT_EQ(units.front().State, "enabled");
  EXPECT_EQ(units.back().Name, "man-db.timer");
  // The listing has no paths; they stay empty until the output of the path commands is read.
  for (const auto& u : units) EXPECT_TRUE(u.Path.empty()) << u.Name;
  EXPECT_EQ(toJson(units[0]).dump(), R"({"name":"e2scrub_reap.service","state":"enabled","path":""})");
  // The count line alone must not become a unit.
  EXPECT_TRUE(parseStartupListing("0 unit files listed.\n").empty());
}

TEST(StartupListing, CapturedSystemdListingAndPaths) {
  auto units = parseStartupListing(captured("list_unit_files_systemd.txt"));
  ASSERT_EQ(units.size(), 10u);  // as its closing line says
  EXPECT_EQ(units[1].Name, "getty@.service");
  EXPECT_TRUE(isTemplateUnit(units[1].Name));
  EXPECT_FALSE(isTemplateUnit("ssh.service"));
  // Ten units go in and nine come out: getty@.service is a template and is left out. Nine fit into
  // one batch, hence one command.
  auto commands = startupPathCommands(units);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], "systemctl show -p Id,FragmentPath -- 'e2scrub_reap.service' 'ssh.service' "
                         "'systemd-pstore.service' 'remote-fs.target' 'apt-daily-upgrade.timer' 'apt-daily.timer' "
                         "'dpkg-db-backup.timer' 'e2scrub_all.timer' 'fstrim.timer'");
  // What that command printed on the host.
  auto paths = parseUnitPaths(captured("show_id_fragment.txt"));
  // One entry for each unit asked for, so none was lost between command and answer.
  EXPECT_EQ(paths.size(), 9u);
  EXPECT_EQ(paths["ssh.service"], "/lib/systemd/system/ssh.service");
  EXPECT_EQ(paths["fstrim.timer"], "/lib/systemd/system/fstrim.timer");
}

TEST(StartupPaths, BatchesOfFiftyQuoted) {
  std::vector<StartupUnit> units;
  for (int i = 0; i < 120; ++i) units.push_back({.Name = "u" + std::to_string(i) + ".service"});
  // Renamed before the insertion below, which moves every later unit up by one; afterwards index 3
  // would be u2.
  units[3].Name = "it's.service";
  // Templates are left out: systemctl show would fail their whole batch.
  units.insert(units.begin() + 1, StartupUnit{.Name = "getty@.service"});
  // The template does not use up a place: 120 plain units remain and split into 50, 50 and 20.
  auto commands = startupPathCommands(units);
  ASSERT_EQ(commands.size(), 3u);
  // The fixed part "systemctl show -p Id,FragmentPath --" holds four blanks and each unit adds one
  // before it, so blanks less 4 is the number of units.
  auto words = [](const std::string& c) { return std::count(c.begin(), c.end(), ' ') - 4; };
  EXPECT_EQ(words(commands[0]), 50);
  EXPECT_EQ(words(commands[1]), 50);
  EXPECT_EQ(words(commands[2]), 20);
  // A quote inside a name closes the quoted text, adds an escaped quote and opens it again, so the
  // shell still sees one word.
  EXPECT_TRUE(commands[0].starts_with("systemctl show -p Id,FragmentPath -- 'u0.service' 'u1.service' 'u2.service' 'it'\\''s.service' "));
  EXPECT_TRUE(commands[2].ends_with(" 'u119.service'"));
  EXPECT_EQ(commands[0].find("getty@"), std::string::npos);
  // No units must give no command at all, not one without names.
  EXPECT_TRUE(startupPathCommands({}).empty());
}

TEST(StartupPaths, BlocksInEitherOrder) {
  // A blank line ends a block, and the block is stored under its Id wherever that line stands. A
  // block without an Id is dropped, while an empty FragmentPath is kept as "". The end of the text
  // closes the last block too.
  auto paths = parseUnitPaths(
      "Id=ssh.service\nFragmentPath=/lib/systemd/system/ssh.service\n\n"
      "FragmentPath=/etc/systemd/system/app.service\nId=app.service\n\n"
      "Id=gone.service\nFragmentPath=\n\n"
      "FragmentPath=/orphan.service\n\n"
      "Id=last.timer\nFragmentPath=/lib/systemd/system/last.timer");  // no blank line at the end
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"app.service", "/etc/systemd/system/app.service"},
                                                       {"gone.service", ""},
                                                       {"last.timer", "/lib/systemd/system/last.timer"},
                                                       {"ssh.service", "/lib/systemd/system/ssh.service"}}));
}

// ---- history ----

TEST(JournalHasEntries, BannersAreNoEntries) {
  struct Case {
    const char* output;
    bool entries;
  } cases[] = {
      {"-- No entries --\n", false},
      {"", false},
      {"\n-- Boot 8f2e --\n", false},
      {"-- Boot 8f2e --\n2026-12-19T19:00:01+0000 host sshd[812]: Accepted\n", true},
  };
  // Blank lines and lines in "-- ... --" do not count; one real line after a banner is enough.
  for (const auto& c : cases) EXPECT_EQ(journalHasEntries(c.output), c.entries) << c.output;
}

TEST(HistoryParse, JournalLinesNewestFirst) {
  // The input runs oldest first and the rows come out reversed. The blank line and "short line"
  // yield nothing, the boot banner becomes a System/Kernel row, and an entry with an empty message
  // is still a row.
  auto rows = parseHistory(
      "-- Boot 8f2e4c --\n"
      "2026-12-19T19:00:01+0000 host sshd[812]: Accepted publickey for root  from 127.0.0.1\n"
      "\n"
      "2026-12-19T19:00:02+0000 host systemd[1]:\n"
      "short line\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(toJson(rows[0]).dump(), R"({"time":"2026-12-19T19:00:02+0000","process":"systemd[1]","message":""})");
  // The colon after the process is dropped and the double blank in the message becomes one.
  EXPECT_EQ(toJson(rows[1]).dump(),
            R"({"time":"2026-12-19T19:00:01+0000","process":"sshd[812]","message":"Accepted publickey for root from 127.0.0.1"})");
  EXPECT_EQ(toJson(rows[2]).dump(), R"({"time":"System","process":"Kernel","message":"-- Boot 8f2e4c --"})");
}

TEST(HistoryParse, CapturedJournal) {
  std::string journal = captured("journal_short_iso.txt");
  EXPECT_TRUE(journalHasEntries(journal));
  auto rows = parseHistory(journal);
  // Checked before front() and back(), which need at least one row.
  ASSERT_EQ(rows.size(), 80u);
  EXPECT_EQ(toJson(rows.front()).dump(),
            R"({"time":"2026-12-19T19:27:47+0000","process":"sshd[61]","message":"pam_env(sshd:session): Unable to open env file: /etc/default/locale: No such file or directory"})");
  EXPECT_EQ(toJson(rows.back()).dump(),
            R"({"time":"2026-12-19T19:27:43+0000","process":"systemd-journald[18]","message":"Journal started"})");
}

TEST(HistoryParse, CapturedKernelRingIsKernelLines) {
  std::string ring = captured("dmesg.txt");
  auto rows = parseHistory(ring);
  ASSERT_EQ(rows.size(), 20u);
  // "[33964.978998]" is as long as a time stamp but none: the whole line is the message.
  for (const auto& r : rows) {
    EXPECT_EQ(r.Time, "System");
    EXPECT_EQ(r.Process, "Kernel");
  }
  // The last row is the first line of the capture, again because of the reversal.
  EXPECT_EQ(rows.back().Message, "[33963.960476] loop4: detected capacity change from 0 to 16384");
}

// ---- port owner ----

TEST(PortLookupParse, Outputs) {
  struct Case {
    const char* output;
    PortLookup::Kind kind;
    const char* json;
  } cases[] = {
      {"", PortLookup::Kind::NotFound, ""},
      {" \n", PortLookup::Kind::NotFound, ""},
      {"812|sshd|sshd: /usr/sbin/sshd -D|tcp\n", PortLookup::Kind::Found,
       R"({"pid":"812","name":"sshd","command":"sshd: /usr/sbin/sshd -D","protocol":"tcp","port":8080})"},
      // A "|" in the command line pushes the rest into the protocol.
      {"9|sh|sh -c a|b|tcp6", PortLookup::Kind::Found,
       R"({"pid":"9","name":"sh","command":"sh -c a","protocol":"b|tcp6","port":8080})"},
      {"9|sh|tcp", PortLookup::Kind::Unreadable, ""},
      {"garbage", PortLookup::Kind::Unreadable, ""},
  };
  // Blank output means that nobody owns the port, while text with fewer than four fields is
  // Unreadable, so a broken answer is not taken for a free port. The port in the JSON is the 8080
  // passed in, as the output has none.
  for (const auto& c : cases) {
    auto lookup = parsePortLookup(c.output, 8080);
    EXPECT_EQ(lookup.kind, c.kind) << c.output;
    // The other kinds have no owner to compare, so their json is left empty.
    if (c.kind == PortLookup::Kind::Found) {
      EXPECT_EQ(toJson(lookup.owner).dump(), c.json);
    }
  }
}

std::string runScript(const std::string& script) {
  test::ChildProcess sh({.argv = {"/bin/sh", "-c", script}});
  EXPECT_TRUE(sh.started());
  // A missing exit status becomes -1, so it fails like a script that exits with an error; stderr
  // goes into the message.
  EXPECT_EQ(sh.wait(30s).value_or(-1), 0) << sh.err();
  return sh.out();
}

// The script on this machine's own socket tables, against sockets of this test process.
TEST(FindByPortScript, FindsThisProcessIpv4FirstThenIpv6) {
  test::LoopbackListener v6only(AF_INET6, 0);
  ASSERT_TRUE(v6only.ok());
  test::LoopbackListener both4(AF_INET, 0);
  ASSERT_TRUE(both4.ok());
  // Takes the port that both4 was given, so that one port has a listener in each family.
  test::LoopbackListener both6(AF_INET6, both4.port());
  ASSERT_TRUE(both6.ok());
  std::string pid = std::to_string(::getpid());

  auto six = parsePortLookup(runScript(findByPortScript(v6only.port())), v6only.port());
  ASSERT_EQ(six.kind, PortLookup::Kind::Found);
  // All three sockets belong to this process, so the PID cannot show which one was found; the
  // protocol does.
  EXPECT_EQ(six.owner.PID, pid);
  // This is the name of the test binary, so renaming that target changes the expected value.
  EXPECT_EQ(six.owner.Name, "system_test");
  EXPECT_EQ(six.owner.Protocol, "tcp6");
  EXPECT_TRUE(six.owner.Command.find("system_test") != std::string::npos) << six.owner.Command;
  EXPECT_FALSE(six.owner.Command.ends_with(" ")) << six.owner.Command;

  auto four = parsePortLookup(runScript(findByPortScript(both4.port())), both4.port());
  ASSERT_EQ(four.kind, PortLookup::Kind::Found);
  EXPECT_EQ(four.owner.PID, pid);
  // An IPv6 listener is open on the same port, so "tcp" shows that IPv4 wins.
  EXPECT_EQ(four.owner.Protocol, "tcp");
  EXPECT_EQ(four.owner.Port, both4.port());
}

TEST(FindByPortScript, HexPortAndNothingForAFreePort) {
  // The port is written as four upper-case hex digits, padded with zeros: 80 is 0x50 and gives
  // 0050. The kernel's socket tables use the same form. The line break in the search text makes
  // sure that no digit follows.
  EXPECT_NE(findByPortScript(80).find("hex=0050\n"), std::string::npos);
  EXPECT_NE(findByPortScript(65535).find("hex=FFFF\n"), std::string::npos);
  // Declared outside the block so that the number outlives the probe, which has to be gone before
  // the script looks for a listener.
  uint16_t freePort = 0;
  {
    test::LoopbackListener probe(AF_INET, 0);
    ASSERT_TRUE(probe.ok());
    freePort = probe.port();
  }
  EXPECT_EQ(parsePortLookup(runScript(findByPortScript(freePort)), freePort).kind, PortLookup::Kind::NotFound);
}

}  // namespace
}  // namespace keldaro::system

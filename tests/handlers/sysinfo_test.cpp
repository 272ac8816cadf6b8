/*
 * Drives the system info and stats routes over HTTP against a running server, which reaches an
 * sshd on the same machine. SetUp starts both, connect() logs in through the API, and the session
 * id it returns goes into the query of later requests. On the Debian host the answers are compared
 * with what the test process itself reads from uname, sysconf and /proc. The macOS tests first put
 * shell scripts ahead of the system commands, so that fixed Mac figures come back and can be
 * checked exactly.
 */
#include "handlers/sysinfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/server.h"
#include "support/http_client.h"
#include "support/running_api.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::handlers {
namespace {

using nlohmann::json;


constexpr char kToken[] = "sysinfo-test-token";

// A stand-in for a macOS command, in the test user's ~/macos-bin.
struct StandIn {
  std::string name;
  std::string script;  // the body after "#!/bin/sh"
};

// Built once, on the first call, and shared by reference afterwards. The two Mac tests spell out
// results worked out from these outputs, so a changed figure here needs a changed expectation
// there.
const std::vector<StandIn>& macStandIns() {
  // The `sh` delimiter lets a script hold quotes and parentheses freely. The quoted 'EOF' stops
  // the shell from expanding anything in the canned text. The sysctl script drops a leading -n;
  // for an unknown key it writes to standard error and exits with 1, and the inventory test
  // expects empty freq and cache strings for the values it lacks.
  static const std::vector<StandIn> standIns = {
      {"uname", R"sh(case "$*" in
  -s) echo Darwin ;;
  "-r -m") echo "23.4.0 arm64" ;;
  *) echo Darwin ;;
esac)sh"},
      {"sw_vers", R"sh(case "$1" in
  -productName) echo macOS ;;
  -productVersion) echo 14.4.1 ;;
esac)sh"},
      {"uptime", R"sh(echo "10:15  up 3 days,  2:04, 2 users, load averages: 1.52 1.61 1.70")sh"},
      // Apple silicon: no clock and no L3 entry, as sysctl reports there.
      {"sysctl", R"sh([ "$1" = -n ] && shift
case "$1" in
  machdep.cpu.brand_string) echo "Apple M2 Pro" ;;
  hw.model) echo Mac14,12 ;;
  hw.logicalcpu) echo 12 ;;
  hw.memsize) echo 17179869184 ;;
  hw.pagesize) echo 16384 ;;
  *) echo "sysctl: unknown oid '$1'" >&2; exit 1 ;;
esac)sh"},
      // 100000 + 200000 + 50000 pages of 16 KiB available: 5468 MiB of 16384.
      {"vm_stat", R"sh(cat <<'EOF'
Mach Virtual Memory Statistics: (page size of 16384 bytes)
Pages free:                               100000.
Pages active:                             300000.
Pages inactive:                           200000.
Pages speculative:                         50000.
Pages throttled:                               0.
Pages wired down:                         150000.
Pages purgeable:                           10000.
"Translation faults":                  123456789.
Pages copy-on-write:                     1234567.
File-backed pages:                        180000.
Anonymous pages:                          370000.
Pages stored in compressor:                90000.
Pages occupied by compressor:              30000.
Swapins:                                       0.
Swapouts:                                      0.
EOF)sh"},
      {"df", R"sh(cat <<'EOF'
Filesystem       Size   Used  Avail Capacity Mounted on
/dev/disk3s1s1   460Gi   10Gi  245Gi     5%    /
devfs            200Ki  200Ki    0Bi   100%    /dev
/dev/disk3s5     460Gi  197Gi  245Gi    45%    /System/Volumes/Data
map auto_home      0Bi    0Bi    0Bi   100%    /System/Volumes/Data/home
EOF)sh"},
      {"system_profiler", R"sh(case "$1" in
  SPHardwareDataType) cat <<'EOF'
Hardware:

    Hardware Overview:

      Model Name: Mac mini
      Model Identifier: Mac14,12
      Model Number: MNH73LL/A
      Chip: Apple M2 Pro
      Total Number of Cores: 12 (8 performance and 4 efficiency)
      Memory: 16 GB
      System Firmware Version: 10151.101.3
EOF
  ;;
  SPDisplaysDataType) cat <<'EOF'
Graphics/Displays:

    Apple M2 Pro:

      Chipset Model: Apple M2 Pro
      Type: GPU
      Bus: Built-In
      Total Number of Cores: 19
      Displays:
        DELL U2720Q:
          Resolution: 3840 x 2160 (2160p/4K UHD 1 - Ultra High Definition)
EOF
  ;;
esac)sh"},
      // Two samples; the script reads the last: 100 - 87.34.
      {"top", R"sh(cat <<'EOF'
Processes: 512 total, 3 running, 509 sleeping, 2345 threads
2024/05/01 10:15:01
Load Avg: 1.52, 1.61, 1.70
CPU usage: 5.26% user, 10.52% sys, 84.21% idle
PhysMem: 15G used (2100M wired, 900M compressor), 600M unused.

Processes: 512 total, 2 running, 510 sleeping, 2340 threads
2024/05/01 10:15:02
Load Avg: 1.52, 1.61, 1.70
CPU usage: 9.11% user, 3.55% sys, 87.34% idle
PhysMem: 15G used (2100M wired, 900M compressor), 600M unused.
EOF)sh"},
  };
  return standIns;
}

class SystemRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = test::SshServer::start();
    ASSERT_TRUE(sshd_);
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->auth.apiToken = kToken;
    cfg->ssh.keepAlive = false;
    api_ = std::make_unique<test::RunningApi>(cfg);
  }
  test::HttpResponse get(const std::string& path) {
    return test::fetch({.url = api_->url(path),
                        .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
  }
  json getJson(const std::string& path) {
    auto r = get(path);
    return json::parse(r.body, nullptr, false);
  }
  // A session to the fixture's user; its identifier.
  std::string connect() {
    auto body = json{{"host", sshd_->host()}, {"port", sshd_->port()}, {"username", sshd_->user()},
                     {"password", sshd_->password()}}
                    .dump();
    auto r = test::fetch({.method = "POST",
                          .url = api_->url("/api/v1/ssh/connect"),
                          .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                          .body = body});
    auto answer = json::parse(r.body, nullptr, false);
    // EXPECT, because the ASSERT macros need a function returning void; the empty string below
    // carries the failure on.
    EXPECT_EQ(answer["success"], true) << r.body;
    // operator[] on a non-const object adds null for a missing key, so an error answer without
    // data ends at the is_string() check and yields "", which callers stop on with
    // ASSERT_FALSE(id.empty()).
    return answer["data"]["sessionId"].is_string() ? answer["data"]["sessionId"].get<std::string>() : "";
  }

  // Puts the macOS stand-ins first on the user's PATH. sshd runs each command as
  // `<login shell> -c command`; bash, the fixture's shell, reads ~/.bashrc even though it is not
  // interactive when it sees that sshd started it (SSH_CLIENT set, or standard input a socket).
  // The skeleton .bashrc returns at once for non-interactive shells, so the file is replaced
  // whole. SetEnv in sshd_config would also work, but needs the folder before sshd starts.
  void installMacStandIns() {
    std::filesystem::create_directories(sshd_->homeDir() / "macos-bin");
    for (const auto& s : macStandIns()) writeStandIn(s.name, s.script);
    std::ofstream(sshd_->homeDir() / ".bashrc") << "PATH=\"$HOME/macos-bin:$PATH\"\n";
  }
  // Replaces a script that is already there, so a test can change one command while its session
  // stays open. The folder must exist, as ofstream creates no directories.
  void writeStandIn(const std::string& name, const std::string& script) {
    auto path = sshd_->homeDir() / "macos-bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }

  // Members are destroyed in reverse order: the API server first, then the sshd, then chdir_, and
  // last the folder it entered.
  test::TempDir dir_;
  test::ScopedChdir chdir_{dir_.path()};  // the server keeps its files in the working folder
  std::unique_ptr<test::SshServer> sshd_;
  std::unique_ptr<test::RunningApi> api_;
};

// Streams the file to its end instead of asking for its size, which /proc files report as 0. A
// file that cannot be opened gives an empty string.
std::string readLocal(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The kB figure of `key` in the local /proc/meminfo, as whole MiB.
int64_t localMeminfoMiB(const std::string& key) {
  std::istringstream in(readLocal("/proc/meminfo"));
  std::string name;
  int64_t kb = 0;
  std::string unit;
  // Reads name, number and unit as triples. Lines without a unit, such as the HugePages counts,
  // put the triples out of step until a number fails to parse, which ends the loop; MemTotal and
  // MemAvailable stand well before them.
  while (in >> name >> kb >> unit) {
    // The file writes the name with a colon, the caller without. The division cuts off the rest:
    // 16303428 kB is 15921 MiB.
    if (name == key + ":") return kb / 1024;
  }
  return -1;
}

TEST_F(SystemRoutes, SessionIdIsRequired) {
  // The last path has the parameter but no value, and must be refused like the two without it.
  for (const char* path : {"/api/v1/system/info", "/api/v1/system/stats", "/api/v1/system/info?sessionId="}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, R"({"success":false,"message":"sessionId required"})") << path;
  }
}

// Nothing connects in this test, so no session has this id. The inventory still answers 200 with
// Linux defaults, while the statistics report the lookup error behind the "stats failed: " prefix.
TEST_F(SystemRoutes, UnknownSessionGivesAnEmptyLinuxInventoryAndFailedStats) {
  auto info = get("/api/v1/system/info?sessionId=ssh_9");
  EXPECT_EQ(info.status, 200);
  auto data = json::parse(info.body)["data"];
  EXPECT_EQ(data["os"]["name"], "Linux");
  EXPECT_EQ(data["uptime"], "");
  EXPECT_TRUE(data["disk"].is_null());
  EXPECT_TRUE(data["gpu"].is_null());

  auto stats = get("/api/v1/system/stats?sessionId=ssh_9");
  EXPECT_EQ(stats.status, 500);
  EXPECT_EQ(stats.body, R"({"success":false,"message":"stats failed: 会话不存在"})");
}

TEST_F(SystemRoutes, InventoryOfThisDebianHost) {
  // The sshd runs on this machine, so the answer must match what we read here.
  auto id = connect();
  ASSERT_FALSE(id.empty());
  auto answer = getJson("/api/v1/system/info?sessionId=" + id);
  ASSERT_EQ(answer["success"], true) << answer.dump();
  const auto& data = answer["data"];
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(data["os"]["kernel"], std::string(u.release));
  EXPECT_EQ(data["os"]["arch"], std::string(u.machine));
  // The name must fill PRETTY_NAME exactly: the quotes in the search text reject a cut-off name as
  // well as one that kept its own quotes.
  std::string osRelease = readLocal("/etc/os-release");
  EXPECT_NE(osRelease.find("PRETTY_NAME=\"" + data["os"]["name"].get<std::string>() + "\""), std::string::npos)
      << data["os"];
  EXPECT_TRUE(data["uptime"].get<std::string>().starts_with("up ")) << data["uptime"];
  EXPECT_EQ(data["cpu"]["cores"], std::to_string(::sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_EQ(data["memory"]["total"], std::to_string(localMeminfoMiB("MemTotal")) + " MB");
  ASSERT_TRUE(data["disk"].is_array()) << data["disk"];
  for (const auto& disk : data["disk"]) {
    // Other block device types, such as loop or rom, must not reach the answer.
    EXPECT_TRUE(disk["type"] == "disk" || disk["type"] == "part") << disk;
    EXPECT_TRUE(disk.contains("name") && disk.contains("size") && disk.contains("mountpoint")) << disk;
  }
  // Without lspci (or without a display controller) the list is null, never empty.
  EXPECT_TRUE(data["gpu"].is_null() || (data["gpu"].is_array() && !data["gpu"].empty())) << data["gpu"];
  for (const char* key : {"vendor", "version", "date"}) EXPECT_TRUE(data["bios"][key].is_string());
}

TEST_F(SystemRoutes, StatisticsOfThisDebianHost) {
  auto id = connect();
  ASSERT_FALSE(id.empty());
  for (int round = 0; round < 3; ++round) {
    auto started = std::chrono::steady_clock::now();
    auto r = get("/api/v1/system/stats?sessionId=" + id);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_GE(took, std::chrono::milliseconds(300));  // the sampling pause
    auto data = json::parse(r.body)["data"];
    double percent = data["cpu"]["percent"];
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
    // Rounding to one decimal must change nothing: 12.7 stays 12.7, while 12.66 would become 12.7
    // and fail.
    EXPECT_DOUBLE_EQ(std::round(percent * 10) / 10, percent) << "more than one decimal: " << percent;
    ASSERT_TRUE(data["memory"]["total"].is_number_integer()) << data;
    int64_t total = data["memory"]["total"];
    int64_t used = data["memory"]["used"];
    int64_t free = data["memory"]["free"];
    EXPECT_EQ(total, localMeminfoMiB("MemTotal"));
    EXPECT_EQ(used + free, total);
    EXPECT_GT(free, 0);
    // MemAvailable is read here after the answer came and moves in between, so a tenth of the
    // total is allowed, e.g. 1600 MiB of 16000.
    EXPECT_NEAR(free, localMeminfoMiB("MemAvailable"), total / 10);
  }
}

TEST_F(SystemRoutes, InventoryOfAMacThroughStandIns) {
  installMacStandIns();
  auto id = connect();
  ASSERT_FALSE(id.empty());
  auto answer = getJson("/api/v1/system/info?sessionId=" + id);
  ASSERT_EQ(answer["success"], true) << answer.dump();
  // Both sides are dumped from parsed JSON, whose objects keep their keys sorted, so key order in
  // the literal is free, but array order counts. Memory: 17179869184 bytes are 16384 MiB; 350000
  // pages of 16 KiB are 5468.75 MiB, cut to 5468, which leaves 10916 used. Of the df rows just the
  // two under /dev/ appear, without that prefix, and the bios version is the Model Name line.
  EXPECT_EQ(answer["data"].dump(),
            json::parse(R"({
              "os": {"name": "macOS", "version": "14.4.1", "arch": "arm64", "kernel": "23.4.0"},
              "uptime": "10:15  up 3 days,  2:04, 2 users, load averages: 1.52 1.61 1.70",
              "cpu": {"model": "Apple M2 Pro", "cores": "12", "freq": "", "cache": ""},
              "memory": {"total": "16384 MB", "used": "10916 MB", "free": "5468 MB"},
              "disk": [{"mountpoint": "/", "name": "disk3s1s1", "size": "460Gi", "type": "filesystem"},
                       {"mountpoint": "/System/Volumes/Data", "name": "disk3s5", "size": "460Gi", "type": "filesystem"}],
              "bios": {"vendor": "Apple Inc.", "version": "Mac mini", "date": ""},
              "gpu": ["Apple M2 Pro"]
            })")
                .dump());
}

TEST_F(SystemRoutes, StatisticsOfAMacThroughStandIns) {
  installMacStandIns();
  auto id = connect();
  ASSERT_FALSE(id.empty());
  auto r = get("/api/v1/system/stats?sessionId=" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as raw text, so key order counts too. The last top sample gives 100 - 87.34 = 12.66,
  // rounded to 12.7; the first, with 84.21 idle, would give 15.8.
  EXPECT_EQ(r.body,
            R"({"success":true,"data":{"cpu":{"percent":12.7},"memory":{"total":16384,"used":10916,"free":5468}}})");

  // A top that prints nothing counts as fully busy.
  writeStandIn("top", "exit 0");
  r = get("/api/v1/system/stats?sessionId=" + id);
  EXPECT_EQ(json::parse(r.body)["data"]["cpu"]["percent"], 100) << r.body;

  // More available than installed: lowered to the total.
  writeStandIn("vm_stat", "echo 'Pages free:   9999999.'");
  // 9999999 pages are 156249 MiB at 16 KiB each and would still be 39062 MiB at 4 KiB, both above
  // the 16384 installed.
  r = get("/api/v1/system/stats?sessionId=" + id);
  EXPECT_EQ(json::parse(r.body)["data"]["memory"], (json{{"total", 16384}, {"used", 0}, {"free", 16384}})) << r.body;

  // A host the script does not understand: the parser's text alone.
  writeStandIn("vm_stat", "echo 'Pages free: many.'");
  // The rewritten scripts add up: top is still the silent one from above. uname still says Darwin,
  // so the macOS figures are still asked for, and this message comes without the "stats failed: "
  // prefix.
  writeStandIn("sysctl", "echo unknown");
  r = get("/api/v1/system/stats?sessionId=" + id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"success":false,"message":"invalid macOS memory values"})");
}

}  // namespace
}  // namespace keldaro::handlers

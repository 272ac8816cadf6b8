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
#include "support/vectors.h"
#include "support/wait.h"
#include "utils/json_text.h"

namespace keldaro::handlers {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Canned command outputs: the first key the command contains gives its output; any other
// command "failed" (prints "").
CommandOutput cannedOutputs(std::vector<std::pair<std::string, std::string>> outputs) {
  return [outputs = std::move(outputs)](const std::string& command) {
    for (const auto& [key, out] : outputs) {
      if (command.find(key) != std::string::npos) return out;
    }
    return std::string();
  };
}

// ---- Real outputs captured on a Debian 12 VM (no DMI, no lspci) ----

constexpr char kDebianOsRelease[] = R"t(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
SUPPORT_URL="https://www.debian.org/support"
BUG_REPORT_URL="https://bugs.debian.org/"
)t";

constexpr char kDebianLscpu[] = R"t(Architecture:                            x86_64
CPU op-mode(s):                          32-bit, 64-bit
Address sizes:                           48 bits physical, 48 bits virtual
Byte Order:                              Little Endian
CPU(s):                                  15
On-line CPU(s) list:                     0-14
Vendor ID:                               AuthenticAMD
Model name:                              AMD EPYC
CPU family:                              26
Model:                                   2
Thread(s) per core:                      1
Core(s) per socket:                      15
Socket(s):                               1
Stepping:                                1
BogoMIPS:                                5192.24
Hypervisor vendor:                       KVM
Virtualization type:                     full
L1d cache:                               720 KiB (15 instances)
L1i cache:                               480 KiB (15 instances)
L2 cache:                                15 MiB (15 instances)
L3 cache:                                32 MiB (1 instance)
NUMA node(s):                            1
NUMA node0 CPU(s):                       0-14
Vulnerability Gather data sampling:      Not affected
Vulnerability Spectre v1:                Mitigation; usercopy/swapgs barriers and __user pointer sanitization
)t";

// util-linux 2.33 (Debian 10) on a two-socket server: "CPU MHz:" and several NUMA lines.
constexpr char kOlderLscpu[] = R"t(Architecture:        x86_64
CPU op-mode(s):      32-bit, 64-bit
Byte Order:          Little Endian
Address sizes:       46 bits physical, 48 bits virtual
CPU(s):              56
On-line CPU(s) list: 0-55
Thread(s) per core:  2
Core(s) per socket:  14
Socket(s):           2
NUMA node(s):        2
Vendor ID:           GenuineIntel
CPU family:          6
Model:               79
Model name:          Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz
Stepping:            1
CPU MHz:             2399.998
CPU max MHz:         3300.0000
CPU min MHz:         1200.0000
BogoMIPS:            4799.99
Virtualization:      VT-x
L1d cache:           32K
L1i cache:           32K
L2 cache:            256K
L3 cache:            35840K
NUMA node0 CPU(s):   0-13,28-41
NUMA node1 CPU(s):   14-27,42-55
)t";

constexpr char kDebianFree[] = R"t(               total        used        free      shared  buff/cache   available
Mem:           24102        8517        2535          13       13454       15584
Swap:              0           0           0
)t";

constexpr char kDebianLsblk[] = R"t(NAME="zram0" SIZE="0B" TYPE="disk" MOUNTPOINT=""
NAME="vda" SIZE="256G" TYPE="disk" MOUNTPOINT="/"
)t";

// A laptop: partitions, LVM, a loop device and an optical drive.
constexpr char kLaptopLsblk[] = R"t(NAME="loop0" SIZE="63.9M" TYPE="loop" MOUNTPOINT="/snap/core20/2318"
NAME="sda" SIZE="238.5G" TYPE="disk" MOUNTPOINT=""
NAME="sda1" SIZE="512M" TYPE="part" MOUNTPOINT="/boot/efi"
NAME="sda2" SIZE="238G" TYPE="part" MOUNTPOINT=""

NAME="vg0-root" SIZE="230G" TYPE="lvm" MOUNTPOINT="/"
NAME="sr0" SIZE="1024M" TYPE="rom" MOUNTPOINT=""
)t";

constexpr char kLspci[] = R"t(00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 620 (rev 07)
01:00.0 3D controller: NVIDIA Corporation GP108M [GeForce MX150] (rev a1)
)t";

TEST(SystemInfoText, TrimAndFieldsFollowTheReferenceTable) {
  for (const auto& c : test::vectors("trim_space_and_fields")) {
    std::string in = c["in"];
    SCOPED_TRACE(in);
    EXPECT_EQ(trimSpace(in), c["out"][0].get<std::string>());
    std::vector<std::string> fields;
    for (auto f : splitFields(in)) fields.emplace_back(f);
    EXPECT_EQ(fields, c["out"][1].get<std::vector<std::string>>());
  }
  EXPECT_EQ(nonEmptyLines(" a \r\n\n\t\nb\n  "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(nonEmptyLines("").empty());
}

TEST(SystemInfoText, WholeNumbersAreTheWholeText) {
  struct Case {
    const char* in;
    std::optional<int64_t> out;
  } cases[] = {{"17179869184", 17179869184}, {"+5", 5}, {"-5", -5}, {"0", 0},   {"", std::nullopt},
               {"12.5", std::nullopt},       {"5 ", std::nullopt}, {"x", std::nullopt}, {"+-5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseWholeNumber(c.in), c.out) << c.in;
}

TEST(SystemInfoLinux, LscpuReadings) {
  struct Case {
    const char* name;
    std::string output;
    CpuInfo want;
  } cases[] = {
      // The NUMA line comes after "CPU(s):" and lists processors: the count must survive it.
      {"DebianVmWithNumaLine", kDebianLscpu, {"AMD EPYC", "15", "", "32 MiB (1 instance)"}},
      {"OlderLscpuWithClock", kOlderLscpu,
       {"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "56", "2399.998 MHz", "35840K"}},
      {"ValueEndsAtSecondColon", "Model name: Weird: CPU\nCPU(s): 4\n", {"Weird", "4", "", ""}},
      {"LaterLineWins", "CPU(s): 4\nCPU(s): 8\n", {"", "8", "", ""}},
      {"Nothing", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseLscpu(c.output);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.cores, c.want.cores);
    EXPECT_EQ(got.freq, c.want.freq);
    EXPECT_EQ(got.cache, c.want.cache);
  }
}

TEST(SystemInfoLinux, LsblkKeepsDisksAndPartitionsOnly) {
  auto disks = parseLsblk(kLaptopLsblk);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0], (DiskRecord{{"name", "sda"}, {"size", "238.5G"}, {"type", "disk"}, {"mountpoint", ""}}));
  EXPECT_EQ(disks[1].at("mountpoint"), "/boot/efi");
  EXPECT_EQ(disks[2].at("name"), "sda2");
}

TEST(SystemInfoLinux, InventoryOfADebianHost) {
  auto info = systemInfo(cannedOutputs({
      {"uname -s", "Linux\n"},
      {"cat /etc/os-release", kDebianOsRelease},
      {"uname -r -m", "6.1.0-18-amd64 x86_64\n"},
      {"uptime -p", "up 1 hour, 25 minutes\n"},
      {"lscpu", kDebianLscpu},
      {"free -m", kDebianFree},
      {"lsblk -o NAME,SIZE,TYPE,MOUNTPOINT -P", kDebianLsblk},
      {"bios_vendor", "SeaBIOS\n"},
      {"bios_version", "1.16.2-debian-1.16.2-1\n"},
      {"bios_date", "04/01/2014\n"},
      {"lspci | grep -i 'vga\\|3d\\|display'", kLspci},
  }));
  EXPECT_EQ(info.dump(), ordered_json({
                             {"os",
                              {{"name", "Debian GNU/Linux 12 (bookworm)"},
                               {"version", "12"},
                               {"arch", "x86_64"},
                               {"kernel", "6.1.0-18-amd64"}}},
                             {"uptime", "up 1 hour, 25 minutes"},
                             {"cpu", {{"model", "AMD EPYC"}, {"cores", "15"}, {"freq", ""}, {"cache", "32 MiB (1 instance)"}}},
                             {"memory", {{"total", "24102 MB"}, {"used", "8517 MB"}, {"free", "2535 MB"}}},
                             {"disk",
                              {{{"mountpoint", ""}, {"name", "zram0"}, {"size", "0B"}, {"type", "disk"}},
                               {{"mountpoint", "/"}, {"name", "vda"}, {"size", "256G"}, {"type", "disk"}}}},
                             {"bios", {{"vendor", "SeaBIOS"}, {"version", "1.16.2-debian-1.16.2-1"}, {"date", "04/01/2014"}}},
                             {"gpu",
                              {"VGA compatible controller: Intel Corporation UHD Graphics 620 (rev 07)",
                               "3D controller: NVIDIA Corporation GP108M [GeForce MX150] (rev a1)"}},
                         })
                             .dump());
}

TEST(SystemInfoLinux, EveryCommandFailedGivesEmptyValuesAndNullLists) {
  auto info = systemInfo(cannedOutputs({}));
  EXPECT_EQ(info.dump(),
            R"({"os":{"name":"Linux","version":"","arch":"","kernel":""},"uptime":"",)"
            R"("cpu":{"model":"","cores":"","freq":"","cache":""},"memory":{"total":"","used":"","free":""},)"
            R"("disk":null,"bios":{"vendor":"","version":"","date":""},"gpu":null})");
}

TEST(SystemInfoLinux, OsReleaseEdgeCases) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantName;
    const char* wantVersion;
  } cases[] = {
      {"Unquoted", "PRETTY_NAME=Alpine\nVERSION_ID=3.19.1\n", "Alpine", "3.19.1"},
      {"LaterLineWins", "PRETTY_NAME=\"A\"\nPRETTY_NAME=\"B\"\n", "B", ""},
      {"NoPrettyName", "NAME=\"Arch Linux\"\nID=arch\n", "Linux", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = getLinuxSystemInfo(cannedOutputs({{"cat /etc/os-release", c.text}}));
    EXPECT_EQ(info["os"]["name"], c.wantName);
    EXPECT_EQ(info["os"]["version"], c.wantVersion);
  }
}

// ---- macOS: outputs written after what the tools print on macOS 14 ----

constexpr char kMacDf[] = R"t(/dev/disk3s1s1   460Gi   10Gi  245Gi     5%    /
devfs            200Ki  200Ki    0Bi   100%    /dev
/dev/disk3s6     460Gi  2.0Gi  245Gi     1%    /System/Volumes/VM
/dev/disk3s5     460Gi  197Gi  245Gi    45%    /System/Volumes/Data
map auto_home      0Bi    0Bi    0Bi   100%    /System/Volumes/Data/home
/dev/disk5s1     100Mi   20Mi   80Mi    20%    /Volumes/My  Backup
)t";

TEST(SystemInfoDarwin, ProcessorLines) {
  struct Case {
    const char* name;
    const char* output;
    CpuInfo want;
  } cases[] = {
      {"Intel", "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n12\n2600000000\n12582912\n",
       {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", "12", "2600 MHz", "12 MB"}},
      {"AppleSilicon", "Apple M2 Pro\n12\n0\n0\n", {"Apple M2 Pro", "12", "", ""}},
      {"FractionsRound", "x\n4\n2500000\n1572864\n", {"x", "4", "2 MHz", "2 MB"}},
      {"NotNumbers", "x\n4\nfast\n-1\n", {"x", "4", "", ""}},
      {"Short", "Mac14,10\n", {"Mac14,10", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDarwinCPUInfo(c.output);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.cores, c.want.cores);
    EXPECT_EQ(got.freq, c.want.freq);
    EXPECT_EQ(got.cache, c.want.cache);
  }
}

TEST(SystemInfoDarwin, MemoryLines) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<MemoryFigures> want;
    const char* error;
  } cases[] = {
      {"Normal", "17179869184\n5734400000\n", MemoryFigures{16384, 10916, 5468}, ""},
      {"BlankLinesSkipped", "\n 17179869184 \n\n5734400000", MemoryFigures{16384, 10916, 5468}, ""},
      {"AvailableAboveTotal", "8589934592\n9999999999\n", MemoryFigures{8192, 0, 8192}, ""},
      {"OneLine", "17179869184\n", std::nullopt, "unexpected macOS memory format"},
      {"NotANumber", "17179869184\nlots\n", std::nullopt, "invalid macOS memory values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDarwinMemory(c.output);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    EXPECT_EQ(got->total, c.want->total);
    EXPECT_EQ(got->used, c.want->used);
    EXPECT_EQ(got->free, c.want->free);
  }
}

TEST(SystemInfoDarwin, DisksAreTheDeviceLinesOfDf) {
  auto disks = parseDarwinDisks(kMacDf);
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(disks[0], (DiskRecord{{"name", "disk3s1s1"}, {"size", "460Gi"}, {"type", "filesystem"}, {"mountpoint", "/"}}));
  EXPECT_EQ(disks[2].at("mountpoint"), "/System/Volumes/Data");
  EXPECT_EQ(disks[3].at("mountpoint"), "/Volumes/My Backup");  // fields joined by one blank
  EXPECT_TRUE(parseDarwinDisks("").empty());
  EXPECT_TRUE(parseDarwinDisks("/dev/disk1 1Gi 1Gi 0Bi 100%\n").empty());  // five fields
}

TEST(SystemInfoDarwin, InventoryOfAMac) {
  auto info = systemInfo(cannedOutputs({
      {"uname -s", "Darwin\n"},
      {"sw_vers -productName", "macOS\n"},
      {"sw_vers -productVersion", "14.4.1\n"},
      {"uname -r -m", "23.4.0 arm64\n"},
      {"uptime", "10:15  up 3 days,  2:04, 2 users, load averages: 1.52 1.61 1.70\n"},
      {"machdep.cpu.brand_string", "Apple M2 Pro\n12\n0\n0\n"},
      {"hw.memsize", "17179869184\n5734400000\n"},
      {"df -h -P | tail -n +2", kMacDf},
      {"SPHardwareDataType", "Mac mini\nMac14,12\n"},
      {"SPDisplaysDataType", "Apple M2 Pro\n"},
  }));
  EXPECT_EQ(info.dump(),
            ordered_json({
                             {"os", {{"name", "macOS"}, {"version", "14.4.1"}, {"arch", "arm64"}, {"kernel", "23.4.0"}}},
                             {"uptime", "10:15  up 3 days,  2:04, 2 users, load averages: 1.52 1.61 1.70"},
                             {"cpu", {{"model", "Apple M2 Pro"}, {"cores", "12"}, {"freq", ""}, {"cache", ""}}},
                             {"memory", {{"total", "16384 MB"}, {"used", "10916 MB"}, {"free", "5468 MB"}}},
                             {"disk",
                              {{{"mountpoint", "/"}, {"name", "disk3s1s1"}, {"size", "460Gi"}, {"type", "filesystem"}},
                               {{"mountpoint", "/System/Volumes/VM"}, {"name", "disk3s6"}, {"size", "460Gi"}, {"type", "filesystem"}},
                               {{"mountpoint", "/System/Volumes/Data"}, {"name", "disk3s5"}, {"size", "460Gi"}, {"type", "filesystem"}},
                               {{"mountpoint", "/Volumes/My Backup"}, {"name", "disk5s1"}, {"size", "100Mi"}, {"type", "filesystem"}}}},
                             {"bios", {{"vendor", "Apple Inc."}, {"version", "Mac mini"}, {"date", ""}}},
                             {"gpu", {"Apple M2 Pro"}},
                         })
                .dump());
}

TEST(SystemInfoDarwin, NothingDeliveredGivesDefaultsAndEmptyLists) {
  auto info = systemInfo(cannedOutputs({{"uname -s", " darwin \n"}}));
  EXPECT_EQ(info.dump(),
            R"({"os":{"name":"macOS","version":"","arch":"","kernel":""},"uptime":"",)"
            R"("cpu":{"model":"","cores":"","freq":"","cache":""},"memory":{"total":"","used":"","free":""},)"
            R"("disk":[],"bios":{"vendor":"Apple Inc.","version":"","date":""},"gpu":[]})");
}

// ---- Statistics ----

TEST(SystemStatsParse, Outputs) {
  struct Case {
    const char* name;
    const char* output;
    double percent;
    MemoryFigures memory;
    const char* error;  // "" for success
  } cases[] = {
      // 1000 jiffies passed, 250 of them idle.
      {"Linux", "Linux\n5000 4000\n6000 4250\n24102\n15584\n", 75, {24102, 8518, 15584}, ""},
      {"LinuxEqualSamples", "Linux\n5000 4000\n5000 4000\n100\n40\n", 0, {100, 60, 40}, ""},
      {"LinuxIdleFell", "Linux\n5000 4000\n6000 3000\n100\n40\n", 200, {100, 60, 40}, ""},
      // Unreadable numbers count as 0: 6000 jiffies, none idle.
      {"LinuxUnreadableSamples", "Linux\nx y\n6000 z\n100\n40\n", 100, {100, 60, 40}, ""},
      {"LinuxShortSamples", "Linux\n5000\n6000\n100\n40\n", 0, {100, 60, 40}, ""},
      {"LinuxAvailableAboveTotal", "Linux\n1 1\n2 2\n100\n140\n", 0, {100, 0, 140}, ""},
      {"LinuxMemoryNotNumbers", "Linux\n1 1\n2 1\nlots\nsome\n", 100, {0, 0, 0}, ""},
      {"LinuxCaseAndBlankLines", "\n  linux\n\n5000 4000\n6000 4900\n8\n4\n", 10, {8, 4, 4}, ""},
      {"Darwin", "Darwin\n12.7\n17179869184\n5734400000\n", 12.7, {16384, 10916, 5468}, ""},
      {"DarwinTopSilent", "Darwin\n100.0\n17179869184\n5734400000\n", 100, {16384, 10916, 5468}, ""},
      {"DarwinBadCpu", "Darwin\nbusy\n17179869184\n5734400000\n", 0, {}, "invalid macOS CPU stats"},
      {"DarwinBadMemory", "Darwin\n1.0\n17179869184\nlots\n", 0, {}, "invalid macOS memory values"},
      {"TooShort", "Linux\n1 1\n2 2\n", 0, {}, "unexpected stats format"},
      {"LinuxFourLines", "Linux\n1 1\n2 2\n100\n", 0, {}, "unsupported remote operating system"},
      {"OtherSystem", "FreeBSD\n1\n2\n3\n4\n", 0, {}, "unsupported remote operating system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSystemStats(c.output);
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_DOUBLE_EQ(got->cpuPercent, c.percent);
    EXPECT_EQ(got->memory.total, c.memory.total);
    EXPECT_EQ(got->memory.used, c.memory.used);
    EXPECT_EQ(got->memory.free, c.memory.free);
  }
}

TEST(SystemStatsParse, ResponseKeepsThePercentInRangeWithOneDecimal) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0.25, "0.3"}, {0.75, "0.8"}, {33.333333, "33.3"}, {12.04, "12"}, {-3, "0"},
               {250, "100"},  {99.96, "100"}, {100, "100"},      {7.5, "7.5"}};
  for (const auto& c : cases) {
    auto answer = utils::encodeJson(statsResponse({.cpuPercent = c.in, .memory = {10, 4, 6}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::string(R"({"cpu":{"percent":)") + c.out + R"(},"memory":{"total":10,"used":4,"free":6}})")
        << c.in;
  }
}

// ---- The routes over HTTP against a real sshd ----

constexpr char kToken[] = "sysinfo-test-token";

// A stand-in for a macOS command, in the test user's ~/macos-bin.
struct StandIn {
  std::string name;
  std::string script;  // the body after "#!/bin/sh"
};

const std::vector<StandIn>& macStandIns() {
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
    EXPECT_EQ(answer["success"], true) << r.body;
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
  void writeStandIn(const std::string& name, const std::string& script) {
    auto path = sshd_->homeDir() / "macos-bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }

  test::TempDir dir_;
  test::ScopedChdir chdir_{dir_.path()};  // the server keeps its files in the working folder
  std::unique_ptr<test::SshServer> sshd_;
  std::unique_ptr<test::RunningApi> api_;
};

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
  while (in >> name >> kb >> unit) {
    if (name == key + ":") return kb / 1024;
  }
  return -1;
}

TEST_F(SystemRoutes, SessionIdIsRequired) {
  for (const char* path : {"/api/v1/system/info", "/api/v1/system/stats", "/api/v1/system/info?sessionId="}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.body, R"({"success":false,"message":"sessionId required"})") << path;
  }
}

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
  std::string osRelease = readLocal("/etc/os-release");
  EXPECT_NE(osRelease.find("PRETTY_NAME=\"" + data["os"]["name"].get<std::string>() + "\""), std::string::npos)
      << data["os"];
  EXPECT_TRUE(data["uptime"].get<std::string>().starts_with("up ")) << data["uptime"];
  EXPECT_EQ(data["cpu"]["cores"], std::to_string(::sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_EQ(data["memory"]["total"], std::to_string(localMeminfoMiB("MemTotal")) + " MB");
  ASSERT_TRUE(data["disk"].is_array()) << data["disk"];
  for (const auto& disk : data["disk"]) {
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
    EXPECT_DOUBLE_EQ(std::round(percent * 10) / 10, percent) << "more than one decimal: " << percent;
    ASSERT_TRUE(data["memory"]["total"].is_number_integer()) << data;
    int64_t total = data["memory"]["total"];
    int64_t used = data["memory"]["used"];
    int64_t free = data["memory"]["free"];
    EXPECT_EQ(total, localMeminfoMiB("MemTotal"));
    EXPECT_EQ(used + free, total);
    EXPECT_GT(free, 0);
    EXPECT_NEAR(free, localMeminfoMiB("MemAvailable"), total / 10);
  }
}

TEST_F(SystemRoutes, InventoryOfAMacThroughStandIns) {
  installMacStandIns();
  auto id = connect();
  ASSERT_FALSE(id.empty());
  auto answer = getJson("/api/v1/system/info?sessionId=" + id);
  ASSERT_EQ(answer["success"], true) << answer.dump();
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
  EXPECT_EQ(r.body,
            R"({"success":true,"data":{"cpu":{"percent":12.7},"memory":{"total":16384,"used":10916,"free":5468}}})");

  // A top that prints nothing counts as fully busy.
  writeStandIn("top", "exit 0");
  r = get("/api/v1/system/stats?sessionId=" + id);
  EXPECT_EQ(json::parse(r.body)["data"]["cpu"]["percent"], 100) << r.body;

  // More available than installed: lowered to the total.
  writeStandIn("vm_stat", "echo 'Pages free:   9999999.'");
  r = get("/api/v1/system/stats?sessionId=" + id);
  EXPECT_EQ(json::parse(r.body)["data"]["memory"], (json{{"total", 16384}, {"used", 0}, {"free", 16384}})) << r.body;

  // A host the script does not understand: the parser's text alone.
  writeStandIn("vm_stat", "echo 'Pages free: many.'");
  writeStandIn("sysctl", "echo unknown");
  r = get("/api/v1/system/stats?sessionId=" + id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"success":false,"message":"invalid macOS memory values"})");
}

}  // namespace
}  // namespace keldaro::handlers

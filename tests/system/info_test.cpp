/*
 * Checks how a host's inventory is put together from the text that shell commands print on Linux
 * and macOS. systemInfo asks for the output of uname -s to pick the platform, then turns the
 * outputs of further commands into JSON with a fixed key order. Parser tests pass text in
 * directly, inventory tests replace the host with cannedOutputs, and the session tests at the end
 * go through a manager. A command that fails counts as empty output, so in the inventory a missing
 * fact becomes a blank value or an empty or null list.
 */
#include "system/info.h"

#include <sys/utsname.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/connected_manager.h"
#include "support/vectors.h"
#include "system/command_text.h"

namespace keldaro::system {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Canned command outputs: the first key the command contains gives its output; any other
// command "failed" (prints "").
CommandOutput cannedOutputs(std::vector<std::pair<std::string, std::string>> outputs) {
  // The pairs are moved into the lambda, so the returned function owns them and outlives the
  // caller's temporary list. Pairs are tried in the order given: where one key is part of another,
  // the longer one has to come first.
  return [outputs = std::move(outputs)](const std::string& command) {
    for (const auto& [key, out] : outputs) {
      if (command.find(key) != std::string::npos) return out;
    }
    // Spelled as a std::string because both returns must deduce the same type; a bare "" would not
    // compile beside the string returned above.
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

// Several labels here resemble the wanted ones: "On-line CPU(s) list" and "NUMA node0 CPU(s)"
// beside "CPU(s)", and "Model" beside "Model name". There is no MHz line, so the clock reading
// must come out empty.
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

// The inventory reports the "free" column, 2535, and not "available", 15584. The Swap line has the
// same layout and must not replace the Mem figures.
constexpr char kDebianFree[] = R"t(               total        used        free      shared  buff/cache   available
Mem:           24102        8517        2535          13       13454       15584
Swap:              0           0           0
)t";

// zram0 has no size and no mount point, yet its type is "disk", so it stays in the inventory.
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

// The slot address before the first blank doesn't reach the inventory; "00:02.0 VGA compatible
// controller: ..." is listed from "VGA" on.
constexpr char kLspci[] = R"t(00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 620 (rev 07)
01:00.0 3D controller: NVIDIA Corporation GP108M [GeForce MX150] (rev a1)
)t";

TEST(SystemInfoText, TrimAndFieldsFollowTheReferenceTable) {
  // In the table, out[0] is the trimmed text and out[1] the list of fields for the same input.
  for (const auto& c : test::vectors("trim_space_and_fields")) {
    std::string in = c["in"];
    SCOPED_TRACE(in);
    EXPECT_EQ(trimUnicodeSpace(in), c["out"][0].get<std::string>());
    std::vector<std::string> fields;
    for (auto f : splitFields(in)) fields.emplace_back(f);
    EXPECT_EQ(fields, c["out"][1].get<std::vector<std::string>>());
  }
  // Lines are trimmed before the test for emptiness: " a \r" gives "a", and a line holding just a
  // tab disappears.
  EXPECT_EQ(nonEmptyLines(" a \r\n\n\t\nb\n  "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(nonEmptyLines("").empty());
}

// The whole text must be one number with at most one sign. A trailing blank is enough to refuse
// it, so command output has to be trimmed first. 17179869184 doesn't fit in 32 bits, which is why
// the result is an int64_t.
TEST(SystemInfoText, WholeNumbersAreTheWholeText) {
  struct Case {
    const char* in;
    std::optional<int64_t> out;
  } cases[] = {{"17179869184", 17179869184}, {"+5", 5}, {"-5", -5}, {"0", 0},   {"", std::nullopt},
               {"12.5", std::nullopt},       {"5 ", std::nullopt}, {"x", std::nullopt}, {"+-5", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseWholeNumber(c.in), c.out) << c.in;
}

// The expected values are in the order model, cores, freq, cache. "cores" is the "CPU(s)" count,
// so the two-socket server gives 56 and not its 14 cores per socket, and "cache" is the L3 line.
// In the older output the max and min clocks follow "CPU MHz" and must not overwrite 2399.998.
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

// Of the seven records, the loop device, the LVM volume and the optical drive are dropped by type,
// and the blank line is skipped. The volume mounted at "/" is therefore absent, while sda and sda2
// stay with an empty mount point.
TEST(SystemInfoLinux, LsblkKeepsDisksAndPartitionsOnly) {
  auto disks = parseLsblk(kLaptopLsblk);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0], (DiskRecord{{"name", "sda"}, {"size", "238.5G"}, {"type", "disk"}, {"mountpoint", ""}}));
  EXPECT_EQ(disks[1].at("mountpoint"), "/boot/efi");
  EXPECT_EQ(disks[2].at("name"), "sda2");
}

TEST(SystemInfoLinux, InventoryOfADebianHost) {
  // The longer keys also pin the command text: if the lsblk columns or the lspci filter change,
  // the key no longer matches, the output is empty and the comparison fails.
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
  // Comparing dumps makes key order count. The outer objects keep the order written here, while
  // disk entries come out alphabetically, mountpoint first, though DiskRecord values are written
  // with name first elsewhere.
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
  // With no answer to uname -s the Linux branch is taken, and the name falls back to "Linux".
  // Lists without output are null here, whereas the macOS branch gives empty arrays; the units are
  // left off too, so memory shows "" and not " MB".
  auto info = systemInfo(cannedOutputs({}));
  EXPECT_EQ(info.dump(),
            R"({"os":{"name":"Linux","version":"","arch":"","kernel":""},"uptime":"",)"
            R"("cpu":{"model":"","cores":"","freq":"","cache":""},"memory":{"total":"","used":"","free":""},)"
            R"("disk":null,"bios":{"vendor":"","version":"","date":""},"gpu":null})");
}

// Quotes around a value are optional, and a repeated key takes its last value. Without PRETTY_NAME
// the name is the plain "Linux"; NAME is not used in its place, so "Arch Linux" doesn't appear.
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
    // Calls the Linux function directly, so the canned list needs no answer for uname -s.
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

// The output is read by position: model, processor count, clock in hertz, cache in bytes.
// 2600000000 / 1000000 gives 2600 MHz and 12582912 / 1048576 gives 12 MB. Halves round to the even
// neighbour, so 2.5 MHz and 1.5 MB both print as 2. Zero, negative or non-numeric values leave the
// text empty, as do lines that are absent.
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

// The first line is the total and the second the available memory, both in bytes; the expected
// figures are total, used and free in MB. 17179869184 / 1048576 is 16384, and 5734400000 / 1048576
// is 5468.75, cut to 5468. Used is the difference of the rounded figures, 16384 - 5468 = 10916, so
// used and free add up to the total. Available memory above the total is capped at it, which keeps
// used at 0 instead of negative.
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
    // Compares presence first, so that the code below reads either the error or the figures from a
    // result known to hold it.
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
  // Two of the six lines, devfs and "map auto_home", don't start with /dev/ and are left out. The
  // name loses its /dev/ prefix, and the mount point begins at the sixth field.
  auto disks = parseDarwinDisks(kMacDf);
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(disks[0], (DiskRecord{{"name", "disk3s1s1"}, {"size", "460Gi"}, {"type", "filesystem"}, {"mountpoint", "/"}}));
  EXPECT_EQ(disks[2].at("mountpoint"), "/System/Volumes/Data");
  EXPECT_EQ(disks[3].at("mountpoint"), "/Volumes/My Backup");  // fields joined by one blank
  EXPECT_TRUE(parseDarwinDisks("").empty());
  // Five fields leave no mount point, so the line is dropped rather than listed with an empty one.
  EXPECT_TRUE(parseDarwinDisks("/dev/disk1 1Gi 1Gi 0Bi 100%\n").empty());  // five fields
}

TEST(SystemInfoDarwin, InventoryOfAMac) {
  // The df key includes "tail -n +2", which strips the header, so kMacDf starts with a device
  // line. Hardware details arrive as two lines, of which the first, "Mac mini", becomes the bios
  // version; the vendor is a fixed text and the date stays empty. The uptime line is kept whole
  // apart from its newline.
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
  // The blanks and the lower case show that the platform name is trimmed and compared without
  // regard to case. A name of "macOS" and a vendor of "Apple Inc." need no command output, and
  // unreadable memory gives blank strings, not an error.
  auto info = systemInfo(cannedOutputs({{"uname -s", " darwin \n"}}));
  EXPECT_EQ(info.dump(),
            R"({"os":{"name":"macOS","version":"","arch":"","kernel":""},"uptime":"",)"
            R"("cpu":{"model":"","cores":"","freq":"","cache":""},"memory":{"total":"","used":"","free":""},)"
            R"("disk":[],"bios":{"vendor":"Apple Inc.","version":"","date":""},"gpu":[]})");
}

// ---- Through a real session ----

TEST(SystemInfoSession, InventoryOfTheSessionsHost) {
  auto env = test::ConnectedManager::start();
  // Stops the test if the environment did not start, before env is dereferenced below.
  ASSERT_TRUE(env);
  // The sshd runs on this machine: the kernel it reports is ours.
  utsname u{};
  // Asks the local kernel directly for the values that uname -r and uname -m print in the session.
  // Kernel and architecture stay the same between the two readings, which uptime and memory
  // figures would not.
  ASSERT_EQ(::uname(&u), 0);
  auto info = systemInfo(env->manager(), env->session());
  EXPECT_EQ(info["os"]["kernel"], std::string(u.release));
  EXPECT_EQ(info["os"]["arch"], std::string(u.machine));
}

TEST(SystemInfoSession, UnknownSessionGivesTheEmptyLinuxInventory) {
  // The environment starts without connecting, so the manager has no session called "ssh_9".
  auto env = test::ConnectedManager::start({.connect = false});
  ASSERT_TRUE(env);
  // The expected value is computed from a host that answers nothing, so this test follows the
  // Linux defaults without repeating them. It shows that an unknown session yields a complete
  // inventory of blanks and not an exception.
  EXPECT_EQ(systemInfo(env->manager(), "ssh_9").dump(), getLinuxSystemInfo(cannedOutputs({})).dump());
}

}  // namespace
}  // namespace keldaro::system

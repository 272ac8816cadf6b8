/*
 * Tests the disk reports on two levels. The parsers first get captured tool output and
 * hand-written lines, with no server involved. The fixture then runs whole reports through an SSH
 * session on the test host, whose PATH begins with a folder of stubs, so a test can replace df,
 * lsblk or findmnt before it asks for a report. Together they pin which malformed lines are
 * dropped, which failures only lose detail and which fail the report.
 */
#include "files/disks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/connected_manager.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace keldaro::files {
namespace {

namespace fs = std::filesystem;

// Output of df, lsblk and findmnt captured on the test machine.
std::string capture(const std::string& name) {
  // The captures sit in a disks folder next to the vectors file named by the macro. An empty
  // capture is recorded as a failure here, because a parser given no text would return no rows
  // without complaint.
  fs::path path = fs::path(KELDARO_VECTORS_FILE).parent_path() / "disks" / name;
  std::string text = test::readFile(path);
  EXPECT_FALSE(text.empty()) << "missing capture " << path;
  return text;
}

// ---- parsers ----

TEST(ParseLsblkPairs, ReadsQuotedValuesAsPrinted) {
  using Pairs = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    const char* line;
    Pairs want;
  };
  // A key runs up to the next equals sign, and a value counts only when a quote follows directly.
  // In SIZE=5 NAME="x" the SIZE key is therefore lost and the next key is read as "5 NAME".
  const Case cases[] = {
      {"plain", R"(NAME="vda" SIZE="256G" TYPE="disk")", {{"NAME", "vda"}, {"SIZE", "256G"}, {"TYPE", "disk"}}},
      {"empty value", R"(NAME="sr0" LABEL="" TYPE="rom")", {{"NAME", "sr0"}, {"LABEL", ""}, {"TYPE", "rom"}}},
      {"escape kept", R"(LABEL="my\x20disk")", {{"LABEL", R"(my\x20disk)"}}},
      {"blanks inside kept", R"(MODEL="  QEMU HARDDISK   ")", {{"MODEL", "  QEMU HARDDISK   "}}},
      {"missing closing quote", R"(NAME="vda" MODEL="QEMU disk)", {{"NAME", "vda"}, {"MODEL", "QEMU disk"}}},
      {"repeated key keeps the last", R"(NAME="a" NAME="b")", {{"NAME", "b"}}},
      {"unquoted value records nothing", R"(SIZE=5 NAME="x")", {{"5 NAME", "x"}}},
      {"no equals sign", "garbage", {}},
      {"blank line", "   ", {}},
      {"empty", "", {}},
      {"tabs between pairs", "NAME=\"a\"\tTYPE=\"part\"", {{"NAME", "a"}, {"TYPE", "part"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLsblkPairs(c.line), c.want) << c.name;
}

TEST(ParseDfOutput, CapturedRowsAndBlanksInMountPoints) {
  auto rows = parseDfOutput(capture("df_ht.txt"));
  // One row per captured line: a row that is skipped or split changes the count.
  ASSERT_EQ(rows.size(), test::linesOf(capture("df_ht.txt")).size());
  bool sawRoot = false;
  for (const auto& r : rows) {
    if (r.MountedOn != "/") continue;
    sawRoot = true;
    EXPECT_EQ(r.Filesystem, "/dev/vda");
    EXPECT_EQ(r.Type, "ext4");
    // Only the form is checked, since the figure itself depends on how full the captured disk was.
    EXPECT_TRUE(r.UsePercent.ends_with("%")) << r.UsePercent;
  }
  EXPECT_TRUE(sawRoot);

  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> mountedOn;  // of the rows kept, in order
  };
  // A row needs seven fields, and whatever follows the sixth belongs to the mount point. The
  // wrapped row arrives as lines of one and six fields, so both halves are dropped and only "/"
  // remains. Words of a mount point are joined by one blank, so the exact run of blanks in its
  // name is lost.
  const Case cases[] = {
      {"blank in mount point", "/dev/sdb1 ext4 20G 1.0G 18G 6% /mnt/my disk\n", {"/mnt/my disk"}},
      {"runs of blanks become one", "/dev/sdb1   ext4 20G 1.0G 18G 6% /mnt/my    disk  \n", {"/mnt/my disk"}},
      {"wrapped row halves skipped",
       "/dev/mapper/vg0-a-very-long-logical-volume-name\n      ext4 20G 1.0G 18G 6% /srv\n/dev/vda ext4 1G 1G 0 100% /\n",
       {"/"}},
      {"surrounding blank lines", "\n\n  tmpfs tmpfs 1G 0 1G 0% /run  \n\n", {"/run"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : parseDfOutput(c.text)) got.push_back(r.MountedOn);
    EXPECT_EQ(got, c.mountedOn) << c.name;
  }
  auto row = parseDfOutput("/dev/sdb1 ext4 20G 1.0G 18G 6% /mnt/x");
  ASSERT_EQ(row.size(), 1u);
  // Comparing the dumped text pins the key names and their order as well as the values.
  EXPECT_EQ(toJson(row[0]).dump(), R"({"filesystem":"/dev/sdb1","type":"ext4","size":"20G","used":"1.0G",)"
                                   R"("avail":"18G","usePercent":"6%","mountedOn":"/mnt/x"})");
}

TEST(ParseBlockDevices, CapturedListingWithByteSizes) {
  // Readable sizes and byte sizes come from two listings, matched by device name.
  auto devices = parseBlockDevices(capture("lsblk_pairs.txt"), parseLsblkSizes(capture("lsblk_bytes.txt")));
  ASSERT_EQ(devices.size(), 2u);
  // The two sizes agree: 256 * 2^30 is 274877906944.
  EXPECT_EQ(toJson(devices[1]).dump(),
            R"({"name":"vda","path":"/dev/vda","size":"256G","sizeBytes":274877906944,"fsType":"","uuid":"",)"
            R"("label":"","mountPoint":"/","deviceType":"disk","model":""})");
  EXPECT_EQ(devices[0].Name, "zram0");
  EXPECT_EQ(devices[0].SizeBytes, 0);
}

TEST(ParseBlockDevices, HandMadeLines) {
  // Five lines give four devices, because the blank one is skipped. The sda2 and sr0 lines leave
  // out columns, which must read as empty text rather than drop the device.
  const std::string text =
      "NAME=\"sda\" PATH=\"/dev/sda\" SIZE=\"20G\" TYPE=\"disk\" MODEL=\"  QEMU HARDDISK   \"\n"
      "\n"
      "NAME=\"sda1\" PATH=\"/dev/sda1\" SIZE=\"1G\" FSTYPE=\"vfat\" LABEL=\"EFI\\x20boot\" TYPE=\"part\"\n"
      "NAME=\"sda2\" LABEL=\"\" MOUNTPOINT=\" /srv \" TYPE=\"part\"\n"
      "NAME=\"sr0\" TYPE=\"rom\" MODEL=\"DVD drive\n";
  const std::map<std::string, int64_t> sizes = {{"sda", 21474836480}, {"sda1", 1073741824}};
  auto d = parseBlockDevices(text, sizes);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].Model, "QEMU HARDDISK");
  EXPECT_EQ(d[0].SizeBytes, 21474836480);
  EXPECT_EQ(d[0].FSType, "");  // missing column
  EXPECT_EQ(d[1].Label, "EFI\\x20boot");
  EXPECT_EQ(d[1].SizeBytes, 1073741824);
  EXPECT_EQ(d[2].Label, "");
  EXPECT_EQ(d[2].MountPoint, " /srv ");  // only the model is trimmed
  EXPECT_EQ(d[2].SizeBytes, 0);          // not in the byte listing
  EXPECT_EQ(d[3].Model, "DVD drive");    // no closing quote: the rest of the line
}

TEST(ParseLsblkSizes, NonNumbersReadAsZero) {
  // A size must be a whole number that fits in 64 signed bits. "1.5G" is not cut down to 1, and
  // twenty nines exceed the largest value, about 9.2e18, so both read as 0. A negative number is
  // taken as it stands.
  auto sizes = parseLsblkSizes("NAME=\"a\" SIZE=\"512\"\nNAME=\"b\" SIZE=\"1.5G\"\nNAME=\"c\" SIZE=\"\"\n\n"
                               "NAME=\"d\" SIZE=\"99999999999999999999\"\nNAME=\"e\" SIZE=\"-1\"\n");
  const std::map<std::string, int64_t> want = {{"a", 512}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", -1}};
  EXPECT_EQ(sizes, want);
}

TEST(ParseFindmntOutput, CapturedOrderAndShortOrLongLines) {
  const std::string text = capture("findmnt_raw.txt");
  auto mounts = parseFindmntOutput(text);
  auto lines = test::linesOf(text);
  ASSERT_EQ(mounts.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // Putting the four fields back together with single blanks must give the captured line again,
    // which checks order and content at once.
    EXPECT_EQ(mounts[i].Source + " " + mounts[i].MountPoint + " " + mounts[i].FSType + " " + mounts[i].Options,
              lines[i]);
  }
  EXPECT_EQ(toJson(mounts[0]).dump(), R"({"source":"proc","mountPoint":"/proc","fsType":"proc","options":"rw,relatime"})");

  // A line with three fields is skipped, while fields after the fourth are ignored. The \x20
  // escape stays in the mount point as findmnt printed it.
  auto hand = parseFindmntOutput(
      "/dev/sdb1 /mnt/my\\x20disk ext4 rw,relatime\n"
      "/dev/sdb2 /mnt/b ext4\n"
      "/dev/sdb3 /mnt/c xfs ro extra fields\n");
  ASSERT_EQ(hand.size(), 2u);
  EXPECT_EQ(hand[0].MountPoint, "/mnt/my\\x20disk");
  EXPECT_EQ(hand[1].Source, "/dev/sdb3");
  EXPECT_EQ(hand[1].Options, "ro");
}

// ---- the reports on a live host ----

// A session whose PATH starts with `stubs`, where a test puts stand-ins for the host's tools.
class DiskReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remote commands look up their tools in this folder, so the account they run as must be able
    // to enter it.
    fs::permissions(stubs_.path(), fs::perms(0755));
    // The shell takes the first match in PATH, so a stub hides the real tool, and tools without a
    // stub are still found in the system folders.
    env_ = test::ConnectedManager::start(
        {.server = {.extraConfig = {"SetEnv PATH=" + stubs_.path().string() + ":/usr/bin:/bin:/usr/sbin:/sbin"}}});
    ASSERT_TRUE(env_);
  }

  void stub(const std::string& tool, const std::string& body) {
    // The file must also be executable, or the PATH search would pass over it and run the real
    // tool.
    auto p = stubs_.write(tool, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms(0755));
  }

  ssh::SSHManager& manager() { return env_->manager(); }
  const std::string& id() { return env_->session(); }

  test::TempDir stubs_;
  std::unique_ptr<test::ConnectedManager> env_;
};

TEST_F(DiskReportsTest, ReportsOfThisHost) {
  auto disks = GetDisks(manager(), id());
  ASSERT_TRUE(disks) << disks.error().message();
  bool root = false;
  for (const auto& d : *disks) root = root || d.MountedOn == "/";
  EXPECT_TRUE(root);

  auto devices = ListBlockDevices(manager(), id());
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_FALSE(devices->empty());
  // Some devices may have no size, as zram0 does in the capture, so one sized device is enough to
  // show that the byte listing was merged in.
  bool sized = false;
  for (const auto& d : *devices) {
    EXPECT_FALSE(d.Name.empty());
    EXPECT_TRUE(d.Path.starts_with("/dev/")) << d.Path;
    sized = sized || d.SizeBytes > 0;
  }
  EXPECT_TRUE(sized);

  auto mounts = ListMounts(manager(), id());
  ASSERT_TRUE(mounts) << mounts.error().message();
  ASSERT_FALSE(mounts->empty());
  bool rootMount = false;
  for (const auto& m : *mounts) rootMount = rootMount || m.MountPoint == "/";
  EXPECT_TRUE(rootMount);
}

TEST_F(DiskReportsTest, FailedByteListingLeavesSizesAtZero) {
  // Only a call with -b as a separate argument fails; the blanks around $* let the pattern match
  // it at either end of the list as well. Other calls go to the real lsblk by its full path, since
  // the bare name would find this stub again.
  stub("lsblk", "case \" $* \" in *\" -b \"*) echo 'lsblk: unknown option' >&2; exit 1;; esac\nexec /usr/bin/lsblk \"$@\"");
  auto devices = ListBlockDevices(manager(), id());
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_FALSE(devices->empty());
  for (const auto& d : *devices) EXPECT_EQ(d.SizeBytes, 0) << d.Name;
}

TEST_F(DiskReportsTest, DfFailingOnOneMountStillReportsTheOthers) {
  // The stub prints the real rows first and then exits with 1, as df does when one mount cannot be
  // examined. The rows must count for more than the exit status.
  stub("df", "/usr/bin/df \"$@\"\necho 'df: /run/user/1000/doc: Operation not permitted' >&2\nexit 1");
  auto disks = GetDisks(manager(), id());
  ASSERT_TRUE(disks) << disks.error().message();
  bool root = false;
  for (const auto& d : *disks) {
    EXPECT_NE(d.Filesystem, "Filesystem");  // the header is not a row
    root = root || d.MountedOn == "/";
  }
  EXPECT_TRUE(root);
}

TEST_F(DiskReportsTest, FailedCommandFailsTheReportWithItsCause) {
  struct Case {
    const char* tool;
    const char* prefix;
    // The reports return different types, so each lambda keeps only success or the error and one
    // loop can check them all.
    std::function<Result<void>()> report;
  };
  const Case cases[] = {
      {"df", "获取磁盘信息失败: ", [&]() -> Result<void> {
         auto r = GetDisks(manager(), id());
         if (!r) return fail(r.error());
         return {};
       }},
      {"lsblk", "获取块设备失败: ", [&]() -> Result<void> {
         auto r = ListBlockDevices(manager(), id());
         if (!r) return fail(r.error());
         return {};
       }},
      {"findmnt", "获取挂载信息失败: ", [&]() -> Result<void> {
         auto r = ListMounts(manager(), id());
         if (!r) return fail(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    // With no output at all, the exit status makes the report fail, and the text from stderr has
    // to reach the message.
    stub(c.tool, "echo 'not on this host' >&2; exit 3");
    auto r = c.report();
    ASSERT_FALSE(r) << c.tool;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_NE(r.error().message().find("not on this host"), std::string::npos) << r.error().message();
    ASSERT_NE(r.error().cause(), nullptr) << c.tool;
    // Removed again so that the next case fails through its own tool alone.
    fs::remove(stubs_.path() / c.tool);
  }
}

TEST_F(DiskReportsTest, UnknownSession) {
  // The session's own message comes back without the report's prefix, unlike a command that
  // failed.
  EXPECT_EQ(GetDisks(manager(), "nope").error().message(), "会话不存在");
  EXPECT_EQ(ListBlockDevices(manager(), "nope").error().message(), "会话不存在");
  EXPECT_EQ(ListMounts(manager(), "nope").error().message(), "会话不存在");
}

}  // namespace
}  // namespace keldaro::files

/*
 * Checks how mount lines and disk label links are read. parseMountInfo takes its text as a plain
 * string, so its cases need no real mounts, while diskLabels reads a directory of symlinks that
 * the test builds in a temporary directory. In these cases both leave out what they cannot use
 * instead of reporting an error.
 */
#include "system/local.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace keldaro::system {
namespace {

namespace fs = std::filesystem;

TEST(LocalMounts, MountInfoLines) {
  struct Case {
    const char* name;
    const char* line;
    // nullopt means the line must yield no entry, not an entry with empty fields.
    std::optional<MountEntry> want;
  } cases[] = {
      {"RootOfThisMachine",
       "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard,no_prefetch_block_bitmaps,resv_strict",
       MountEntry{"/", "ext4", "/dev/vda"}},
      {"OptionalFields", "46 28 254:0 /run/netns /run/netns rw,relatime shared:1 master:2 - ext4 /dev/vda rw",
       MountEntry{"/run/netns", "ext4", "/dev/vda"}},
      {"EscapedBlanks", "90 28 8:17 / /media/usb\\040stick rw - vfat /dev/sdb1 rw,fmask=0022",
       MountEntry{"/media/usb stick", "vfat", "/dev/sdb1"}},
      {"Pseudo", "22 28 0:21 / /proc rw,relatime - proc proc rw", MountEntry{"/proc", "proc", "proc"}},
      {"NoSeparator", "22 28 0:21 / /proc rw,relatime proc proc rw", std::nullopt},
      {"Truncated", "22 28 0:21 / /proc rw - proc", std::nullopt},
      {"Blank", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseMountInfo(c.line);
    // Asserted before got[0] is read, since a refused line leaves no element there.
    ASSERT_EQ(got.size(), c.want ? 1u : 0u);
    if (!c.want) continue;
    EXPECT_EQ(got[0].mountPoint, c.want->mountPoint);
    EXPECT_EQ(got[0].fsType, c.want->fsType);
    EXPECT_EQ(got[0].source, c.want->source);
  }
  // The blank line in the middle neither counts as an entry nor ends the parsing.
  EXPECT_EQ(parseMountInfo("1 0 0:1 / /a rw - ext4 /dev/a rw\n\n2 1 0:2 / /b rw - ext4 /dev/b rw\n").size(), 2u);
}

TEST(LocalMounts, LabelsAreKeyedByTheLinkedDevice) {
  test::TempDir dir;
  dir.write("dev/sda1", "");
  dir.write("dev/sdb1", "");
  fs::create_directories(dir.path() / "by-label");
  // A relative target resolves against by-label, and the resolved path is the map key.
  fs::create_symlink("../dev/sda1", dir.path() / "by-label" / "System");
  // The link name holds a literal backslash and "x20", which must come back as a blank.
  fs::create_symlink("../dev/sdb1", dir.path() / "by-label" / "My\\x20Stick");
  // The target is never created, so this label must not show up in the map.
  fs::create_symlink("../dev/gone", dir.path() / "by-label" / "Dangling");
  auto labels = diskLabels(dir.path() / "by-label");
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{(dir.path() / "dev/sda1").string(), "System"},
                                                         {(dir.path() / "dev/sdb1").string(), "My Stick"}}));
  EXPECT_TRUE(diskLabels(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace keldaro::system

/*
 * Pins the exact text that the disk manager's helpers build and read: fstab fields and lines, grep
 * patterns, shell commands and the symlink listing. The commands are compared as strings and not
 * run, so a changed blank or quote in a builder is enough to fail a test. The helpers build on one
 * another: a mount point is escaped for fstab, that result is escaped again for grep, and the
 * pattern is then shell-quoted into the rewrite script.
 */
#include "system/disk_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace keldaro::system {
namespace {

using namespace std::string_literals;

// The slash is escaped too, which Perl syntax permits, while the single quote passes through
// untouched because shell quoting is a separate, later step.
TEST(DiskManagerText, GrepPatternEscapesEveryPerlSpecialCharacter) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\\./*+?()[]{}^$|", "\\\\\\.\\/\\*\\+\\?\\(\\)\\[\\]\\{\\}\\^\\$\\|"},
      {"/mnt/data (old)", "\\/mnt\\/data \\(old\\)"},
      {"a-b_c'd", "a-b_c'd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForGrepPattern(c.in), c.want) << c.in;
}

// Blanks separate fields in fstab, so a blank inside a value must be written as a backslash and
// three octal digits: space is \040, tab \011. The backslash itself becomes \134, or a literal one
// could be read back as the start of an escape. UTF-8 bytes stay as they are.
TEST(DiskManagerText, FstabFieldsUseOctalEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/mnt/data", "/mnt/data"},
      {"/mnt/my data", "/mnt/my\\040data"},
      {"/mnt/a\tb", "/mnt/a\\011b"},
      {"/mnt/back\\slash", "/mnt/back\\134slash"},
      {"/mnt/数据 盘", "/mnt/数据\\040盘"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeFstabField(c.in), c.want) << c.in;
}

TEST(DiskManagerText, ControlCharactersAreFound) {
  struct Case {
    std::string in;
    bool want;
  };
  // The s suffix on "a\0b" keeps the NUL and what follows; a plain literal would end at "a" and
  // hold nothing to find. The bytes of 数据 lie above 0x7f and must not count as control characters.
  const Case cases[] = {
      {"/mnt/data", false}, {"/mnt/my data", false}, {"/mnt/数据", false}, {"", false},
      {"/mnt/x\n/dev/sda1 / ext4", true}, {"/mnt/a\tb", true}, {"\r", true}, {"a\x7f", true},
      {"a\x01", true}, {"a\0b"s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(holdsControlCharacter(c.in), c.want) << c.in;
}

TEST(DiskManagerText, FstabFieldCheckNamesTheFirstBadField) {
  EXPECT_TRUE(checkFstabFields({.device = "/dev/sdb1", .mountPoint = "/mnt/my data", .options = "ro"}));
  // Two fields are bad here, mountPoint and uuid, and the error must name mountPoint. Its newline
  // would otherwise start a second fstab line, one that mounts /dev/sda1 on the root.
  auto bad = checkFstabFields({.device = "/dev/sdb1", .mountPoint = "/mnt/x\n/dev/sda1 / ext4", .uuid = "a\tb"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "field \"mountPoint\" holds a control character");
  EXPECT_TRUE(bad.error().is(ErrorKind::InvalidArgument));
}

TEST(DiskManagerText, MountCommand) {
  struct Case {
    const char* name;
    MountRequest req;
    std::string want;
  };
  // The && keeps mount from running when the directory can't be made. Type and options are trimmed
  // first, and an empty result drops the flag, as does the option text "defaults". A single quote
  // inside a value closes the quoting, adds an escaped quote and reopens it, so it's becomes
  // 'it'\''s'.
  const Case cases[] = {
      {"bare", {.device = "/dev/sdb1", .mountPoint = "/mnt/d"},
       "mkdir -p -- '/mnt/d' && mount -- '/dev/sdb1' '/mnt/d'"},
      {"blank options count as defaults", {.device = "/dev/sdb1", .mountPoint = "/mnt/d", .options = "   "},
       "mkdir -p -- '/mnt/d' && mount -- '/dev/sdb1' '/mnt/d'"},
      {"explicit defaults", {.device = "/dev/sdb1", .mountPoint = "/mnt/d", .options = " defaults "},
       "mkdir -p -- '/mnt/d' && mount -- '/dev/sdb1' '/mnt/d'"},
      {"type and options", {.device = "/dev/sdb1", .mountPoint = "/mnt/d", .fsType = "ext4", .options = " ro,noatime "},
       "mkdir -p -- '/mnt/d' && mount -t 'ext4' -o 'ro,noatime' -- '/dev/sdb1' '/mnt/d'"},
      {"blank type left out", {.device = "/dev/sdb1", .mountPoint = "/mnt/d", .fsType = "  "},
       "mkdir -p -- '/mnt/d' && mount -- '/dev/sdb1' '/mnt/d'"},
      {"values that look like options", {.device = "-a", .mountPoint = "--bind"},
       "mkdir -p -- '--bind' && mount -- '-a' '--bind'"},
      {"quotes and blanks", {.device = "/dev/x", .mountPoint = "/mnt/it's (old)"},
       "mkdir -p -- '/mnt/it'\\''s (old)' && mount -- '/dev/x' '/mnt/it'\\''s (old)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(mountCommand(c.req), c.want) << c.name;
}

TEST(DiskManagerText, FstabEntry) {
  struct Case {
    const char* name;
    MountRequest req;
    std::string want;
  };
  // Unlike the mount command, an fstab line can't leave a column out, so a missing type is written
  // as auto and missing options as defaults.
  const Case cases[] = {
      {"defaults and auto", {.device = "/dev/sdb1", .mountPoint = "/mnt/d"}, "/dev/sdb1 /mnt/d auto defaults 0 0"},
      {"uuid replaces the device", {.device = "/dev/sdb1", .mountPoint = "/mnt/d", .uuid = " 1234-ABCD "},
       "UUID=1234-ABCD /mnt/d auto defaults 0 0"},
      {"type and options trimmed", {.device = "/dev/sdb1", .mountPoint = "/mnt/d", .fsType = " xfs ", .options = " ro,noatime "},
       "/dev/sdb1 /mnt/d xfs ro,noatime 0 0"},
      {"blanks escaped", {.device = "/dev/disk/by-label/my disk", .mountPoint = "/mnt/data (old)"},
       "/dev/disk/by-label/my\\040disk /mnt/data\\040(old) auto defaults 0 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(fstabEntry(c.req), c.want) << c.name;
}

TEST(DiskManagerText, FstabLinePatternMatchesTheEscapedField) {
  // The \s+ at both ends makes the pattern match a whole field: /mnt/d must not hit a line for
  // /mnt/data.
  EXPECT_EQ(fstabLinePattern("/mnt/d"), "\\s+\\/mnt\\/d\\s+");
  // As the field stands in the file: \040, whose backslash the pattern escapes in turn.
  EXPECT_EQ(fstabLinePattern("/mnt/data (old)"), "\\s+\\/mnt\\/data\\\\040\\(old\\)\\s+");
}

TEST(DiskManagerText, FstabRewriteScriptQuotesPatternAndEntry) {
  auto withEntry = fstabRewriteScript("/mnt/it's", "/dev/x /mnt/it's auto defaults 0 0");
  // grep -v copies the lines that don't match, which drops the old entry; -P is needed for \s, and
  // -a keeps grep treating the file as text whatever bytes it holds.
  EXPECT_NE(withEntry.find("grep -avP -- '\\s+\\/mnt\\/it'\\''s\\s+' /etc/fstab"), std::string::npos) << withEntry;
  // The entry is an argument of printf and not its format, so a percent sign in it stays literal.
  EXPECT_NE(withEntry.find("printf '%s\\n' '/dev/x /mnt/it'\\''s auto defaults 0 0' >> \"$tmp\""), std::string::npos)
      << withEntry;
  // Without an entry the script only removes the old line and appends nothing.
  EXPECT_EQ(fstabRewriteScript("/mnt/d", std::nullopt).find("printf"), std::string::npos);
}

TEST(DiskManagerText, SymlinkFolder) {
  struct Case {
    std::string in, want;
  };
  // find has no use for a quoted "-delete" as a folder: it takes a leading dash, parenthesis,
  // exclamation mark or comma as part of its expression. The "./" prefix prevents that. Blank
  // input means the root, but other input keeps its outer blanks, since they may belong to the
  // name.
  const Case cases[] = {
      {"", "/"},          {"  \t", "/"},          {"/srv/links", "/srv/links"}, {" /srv ", " /srv "},
      {"-delete", "./-delete"}, {"(", "./("}, {"!", "./!"},   {",x", "./,x"},
      {"rel/dir", "rel/dir"}, {"/-x", "/-x"},
  };
  for (const auto& c : cases) EXPECT_EQ(symlinkFolder(c.in), c.want) << c.in;
}

TEST(DiskManagerText, CommandsPutOperandsAfterDoubleDash) {
  EXPECT_EQ(unmountCommand("-a"), "umount -- '-a'");
  // With -T, ln treats the link path as the link itself; without it, an existing directory there
  // would receive the link inside it.
  EXPECT_EQ(createSymlinkCommand("-t", "-l", false), "ln -sT -- '-t' '-l'");
  EXPECT_EQ(createSymlinkCommand("../a b", "/x/l", true), "ln -sfT -- '../a b' '/x/l'");
  EXPECT_EQ(deleteSymlinkCommand("-rf"), "test -L '-rf' && rm -- '-rf' || echo NOT_A_SYMLINK");
  // test -e follows the link, so a link whose target is gone reports BROKEN.
  EXPECT_EQ(brokenLinkTestCommand("-n"), "test -e '-n' && echo OK || echo BROKEN");
  EXPECT_EQ(listSymlinksCommand("./-delete"), "find './-delete' -maxdepth 1 -type l -printf '%p\\0%l\\0' 2>/dev/null");
}

TEST(DiskManagerText, SymlinkListingIsReadAsNulSeparatedPairs) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<SymlinkItem> want;
  };
  // NUL can't occur in a path, so it separates safely where tabs and newlines would not. In these
  // literals the character after \0 must not be an octal digit, or the compiler would read it as
  // part of the escape. A path without its target is dropped.
  const Case cases[] = {
      {"empty", "", {}},
      {"two links", "/l/a\0/etc/hosts\0/l/b\0../x\0"s,
       {{.Name = "a", .Path = "/l/a", .Target = "/etc/hosts"}, {.Name = "b", .Path = "/l/b", .Target = "../x"}}},
      {"tab and newline in names", "/l/a\tb\0t\0/l/c\nd\0t2\0"s,
       {{.Name = "a\tb", .Path = "/l/a\tb", .Target = "t"}, {.Name = "c\nd", .Path = "/l/c\nd", .Target = "t2"}}},
      {"no slash", "link\0target\0"s, {{.Name = "link", .Path = "link", .Target = "target"}}},
      {"cut off after a path", "/l/a\0t\0/l/b\0"s, {{.Name = "a", .Path = "/l/a", .Target = "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSymlinkListing(c.output);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Name, c.want[i].Name);
      EXPECT_EQ(got[i].Path, c.want[i].Path);
      EXPECT_EQ(got[i].Target, c.want[i].Target);
      // The listing says nothing about whether targets exist, so parsing leaves Broken false.
      EXPECT_FALSE(got[i].Broken);
    }
  }
}

TEST(DiskManagerText, SymlinkItemJsonKeys) {
  auto j = toJson(SymlinkItem{.Name = "a", .Path = "/l/a", .Target = "t", .Broken = true});
  // The key order is part of the expectation; sorted keys would put "broken" first.
  EXPECT_EQ(j.dump(), R"({"name":"a","path":"/l/a","target":"t","broken":true})");
}

}  // namespace
}  // namespace keldaro::system

/*
 * Unpacks small archives written on the spot and checks what lands in the target folder, which
 * names and links are refused, and how progress is reported. The fixture writes an archive,
 * extracts it and returns the result; cases that hold for both formats loop over a table of zip
 * and tar.gz. Loops that reuse the fixture empty the target first, so that one round cannot leave
 * files for the next.
 */
#include "update/extract.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "update/test_archives.h"

namespace keldaro::update {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

struct Format {
  const char* name;
  const char* file;
  void (*write)(const fs::path&, const std::vector<ArchiveEntry>&);
  Result<void> (*extract)(const fs::path&, const fs::path&, const ExtractProgress&);
};
// Tests of tar-only behaviour pick an entry by index, so the order matters: 0 is zip and 1 is
// tar.gz.
const Format kFormats[] = {
    {"zip", "a.zip", test::writeZip, extractZip},
    {"tar.gz", "a.tar.gz", test::writeTarGz, extractTarGz},
};

class Unpacking : public ::testing::Test {
 protected:
  Unpacking() { fs::create_directories(target()); }
  // Two levels below the temporary folder, so that a name climbing one or two steps out would
  // still land inside it, where the tests can look for it.
  fs::path target() const { return dir_.path() / "work" / "extracted"; }
  Result<void> unpack(const Format& f, const std::vector<ArchiveEntry>& entries, const ExtractProgress& progress = {}) {
    fs::path archive = dir_.path() / f.file;
    f.write(archive, entries);
    // Calling an empty std::function throws, so a test that gives no callback gets one that does
    // nothing.
    return f.extract(archive, target(), progress ? progress : [](const std::string&, double) {});
  }
  test::TempDir dir_;
};

TEST_F(Unpacking, NamesThatClimbOutStopTheUnpackingAndKeepWhatCameBefore) {
  for (const auto& f : kFormats) {
    // All three spellings resolve to work/evil.txt, one step above the target. The second hides
    // the climb behind a folder name, and the third leaves by two steps and comes back by one.
    for (const char* evil : {"../evil.txt", "sub/../../evil.txt", "./../../work/evil.txt"}) {
      SCOPED_TRACE(std::string(f.name) + " " + evil);
      fs::remove_all(target());
      fs::create_directories(target());
      auto r = unpack(f, {{.name = "good.txt", .content = "ok"}, {.name = evil, .content = "bad"}, {.name = "later.txt", .content = "x"}});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string("非法的压缩包路径: ") + evil);
      EXPECT_EQ(test::readFile(target() / "good.txt"), "ok");
      // The entry after the bad one must be missing: extraction stops there rather than skipping
      // it and going on.
      EXPECT_FALSE(fs::exists(target() / "later.txt"));
      EXPECT_FALSE(fs::exists(dir_.path() / "work" / "evil.txt"));
      EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
    }
  }
}

TEST_F(Unpacking, TheFolderItselfIsSkippedAndAbsoluteNamesLandInside) {
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.name);
    fs::remove_all(target());
    fs::create_directories(target());
    // Absolute names lose their leading slash, so "/abs/file" becomes abs/file below the target.
    ASSERT_TRUE(unpack(f, {{.name = "./", .kind = Kind::Folder, .mode = 0700},
                           {.name = "./Keldaro", .content = "bin", .mode = 0755},
                           {.name = "/abs/file", .content = "a"}}));
    EXPECT_EQ(test::readFile(target() / "Keldaro"), "bin");
    EXPECT_EQ(test::readFile(target() / "abs" / "file"), "a");
    // The folder kept its own mode: the "./" entry did not apply its 0700.
    EXPECT_EQ(fs::status(target()).permissions() & fs::perms::others_exec, fs::perms::others_exec);
  }
}

// A link target is judged from the folder that holds the link. From sub, "../other" stays inside
// and ".." is the target folder itself, which is allowed, while "../../outside" ends one step
// above it.
TEST_F(Unpacking, LinksMustPointInsideByARelativePath) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    const char* error;  // null: unpacks
  } cases[] = {
      {"absolute", {{.name = "l", .kind = Kind::Link, .target = "/etc/passwd"}}, "非法的压缩包路径: l -> /etc/passwd"},
      {"climbing", {{.name = "sub/l", .kind = Kind::Link, .target = "../../outside"}}, "非法的压缩包路径: sub/l -> ../../outside"},
      {"inside", {{.name = "sub/l", .kind = Kind::Link, .target = "../other"}, {.name = "other", .content = "o"}}, nullptr},
      {"to the folder", {{.name = "sub/up", .kind = Kind::Link, .target = ".."}}, nullptr},
      // A link to an inner folder is fine, but nothing is written through it.
      {"written through",
       {{.name = "d", .kind = Kind::Folder, .mode = 0755}, {.name = "l", .kind = Kind::Link, .target = "d"}, {.name = "l/x", .content = "x"}},
       "非法的压缩包路径: l/x"},
      // Through "." the second link would climb one step further than it reads.
      {"stacked",
       {{.name = "x", .kind = Kind::Link, .target = "."}, {.name = "x/l", .kind = Kind::Link, .target = ".."}},
       "非法的压缩包路径: x/l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target());
    fs::create_directories(target());
    auto r = unpack(kFormats[1], c.entries);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A file entry replaces a link of its name instead of writing where it points.
  fs::remove_all(target());
  fs::create_directories(target());
  test::TempDir outside;
  // Had the content been written through the link, victim would still be a link and the data would
  // sit in x. The old link has to be removed before the file is created.
  ASSERT_TRUE(unpack(kFormats[1], {{.name = "victim", .kind = Kind::Link, .target = "sub/../x"}, {.name = "victim", .content = "new"}}));
  EXPECT_FALSE(fs::is_symlink(target() / "victim"));
  EXPECT_EQ(test::readFile(target() / "victim"), "new");
}

TEST_F(Unpacking, ModesKeepOnlyTheirPermissionBits) {
  for (const auto& f : kFormats) {
    SCOPED_TRACE(f.name);
    fs::remove_all(target());
    fs::create_directories(target());
    // The entries carry the sticky bit (01000) and set-user-ID plus set-group-ID (06000). The mask
    // 07000 below covers all three, and the owner's execute bit shows that ordinary permissions
    // were still applied.
    ASSERT_TRUE(unpack(f, {{.name = "bin/", .kind = Kind::Folder, .mode = 01755}, {.name = "bin/tool", .content = "t", .mode = 06755}}));
    struct stat st {};
    ASSERT_EQ(::stat((target() / "bin" / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_mode & 0100, 0100u);
    ASSERT_EQ(::stat((target() / "bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
  }
}

// A hard link entry is skipped without an error, so the unpacking succeeds and the file it names
// is unaffected.
TEST_F(Unpacking, HardLinksWriteNothing) {
  ASSERT_TRUE(unpack(kFormats[1], {{.name = "a", .content = "data"}, {.name = "b", .kind = Kind::HardLink, .target = "a"}}));
  EXPECT_TRUE(fs::exists(target() / "a"));
  EXPECT_FALSE(fs::exists(target() / "b"));
}

TEST_F(Unpacking, TarReportsEveryTwentiethEntry) {
  std::vector<ArchiveEntry> entries;
  for (int i = 1; i <= 45; ++i) entries.push_back({.name = "f" + std::to_string(i), .content = std::to_string(i)});
  std::vector<std::pair<std::string, double>> reports;
  ASSERT_TRUE(unpack(kFormats[1], entries, [&](const std::string& name, double p) { reports.emplace_back(name, p); }));
  // The number is the running count of entries, not a percentage: 20 of 45 is reported as 20. The
  // last five entries give no report but are still unpacked.
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, double>>{{"f20", 20}, {"f40", 40}}));
  EXPECT_EQ(test::readFile(target() / "f45"), "45");
}

TEST_F(Unpacking, ZipReportsEachFileAsItsShareOfAllEntries) {
  std::vector<std::pair<std::string, double>> reports;
  ASSERT_TRUE(unpack(kFormats[0],
                     {{.name = "d/", .kind = Kind::Folder, .mode = 0755}, {.name = "d/a", .content = "a"}, {.name = "d/b", .content = "b"}, {.name = "c", .content = "c"}},
                     [&](const std::string& name, double p) { reports.emplace_back(name, p); }));
  // The folder counts among the four entries but is not reported itself, so the first file is
  // already the second entry and shows 2 / 4 = 50.
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, double>>{{"d/a", 50}, {"d/b", 75}, {"c", 100}}));
}

// The message names the step that failed. The junk file can be opened, so the tar path fails at
// the gzip layer, while a missing file fails at opening.
TEST_F(Unpacking, BrokenArchivesFailWithTheirStep) {
  fs::path junk = dir_.path() / "junk";
  std::ofstream(junk) << "this is no archive";
  auto zip = extractZip(junk, target(), {});
  ASSERT_FALSE(zip);
  EXPECT_TRUE(zip.error().message().starts_with("打开压缩包失败: ")) << zip.error().message();
  auto tar = extractTarGz(junk, target(), {});
  ASSERT_FALSE(tar);
  EXPECT_TRUE(tar.error().message().starts_with("解压 gzip 失败: ")) << tar.error().message();
  auto missing = extractTarGz(dir_.path() / "none.tar.gz", target(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("打开压缩包失败: ")) << missing.error().message();
}

}  // namespace
}  // namespace keldaro::update

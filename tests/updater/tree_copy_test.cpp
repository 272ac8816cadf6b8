// The copy of a new build over an installation, in temporary folders.
#include "tree_copy.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "update/platform.h"

namespace keldaro::updater {
namespace {

namespace fs = std::filesystem;
using test::fileMode;
using test::readFile;

// Every folder and file below `root`: "path/" for a folder, "path" -> "mode content" for a file.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // A sorted map makes two snapshots comparable, since a directory iterator gives its entries in
  // no specified order.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Paths are kept relative to the root, so an expected result can be written by hand without
    // the temporary folder's name.
    std::string rel = e.path().lexically_relative(root).string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      // The mode is printed in decimal: 0755 becomes 493 (7*64 + 5*8 + 5), 0644 becomes 420 and
      // 0700 becomes 448.
      out[rel] = std::to_string(fileMode(e.path())) + " " + readFile(e.path());
    }
  }
  return out;
}

// The rows fix how names are compared. Case is ignored, and a match covers everything below it.
// "data" and "config.yaml" count at the top and directly below "resources", but not below "bin".
// Whole path components are compared, so "resources/database" is copied although it begins with
// "resources/data".
TEST(TreeCopy, SkipRulesKeepTheInstallationsOwnFilesAndTheRunningUpdater) {
  struct Case {
    const char* relative;
    bool skipped;
  } cases[] = {
      {"update", true},
      {"Update", true},
      {"update/helper", true},
      {"keldaro-updater", true},
      {"config.yaml", true},
      {"CONFIG.YAML", true},
      {"data", true},
      {"Data/app.db", true},
      {"update_temp", true},
      {"update_temp/extracted/Keldaro", true},
      {"resources/config.yaml", true},
      {"Resources/Config.yaml", true},
      {"resources/data", true},
      {"resources/data/x/y", true},
      {"Keldaro", false},
      {"update.exe", false},  // not this platform's updater
      {"updater", false},
      {"web/dist/index.html", false},
      {"bin/data", false},
      {"bin/config.yaml", false},
      {"resources/config.yaml.txt", false},
      {"resources/database", false},
      {"resources/icon.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSkipped(c.relative), c.skipped) << c.relative;
  // Ties the rules to the platform's own names: a copied updater would overwrite the program that
  // is running, and a skipped main program would leave the old version installed.
  EXPECT_TRUE(isSkipped(update::kUpdaterExecutable));
  EXPECT_FALSE(isSkipped(update::kMainExecutable));
}

// When the old executable's folder and the new folder are both a bundle's MacOS folder, both roots
// move up one level to Contents, so what lies beside MacOS is copied too. If just one side
// qualifies, neither moves. The name is matched with its case, so "/A/macos" stays where it is.
TEST(TreeCopy, RootsMoveUpOnlyWhenBothSidesAreABundlesMacOSFolder) {
  struct Case {
    const char* oldExe;
    const char* newDir;
    const char* source;
    const char* destination;
  } cases[] = {
      {"/opt/k/Keldaro", "/opt/k/update_temp/extracted", "/opt/k/update_temp/extracted", "/opt/k"},
      {"/A/K.app/Contents/MacOS/Keldaro", "/t/K.app/Contents/MacOS", "/t/K.app/Contents", "/A/K.app/Contents"},
      {"/A/K.app/Contents/MacOS/Keldaro", "/t/K.app/Contents/MacOS/", "/t/K.app/Contents", "/A/K.app/Contents"},
      {"/A/K.app/Contents/MacOS/Keldaro", "/t/new", "/t/new", "/A/K.app/Contents/MacOS"},
      {"/opt/k/Keldaro", "/t/MacOS", "/t/MacOS", "/opt/k"},
      {"/A/macos/Keldaro", "/t/MacOS", "/t/MacOS", "/A/macos"},
  };
  for (const auto& c : cases) {
    // The row with a trailing slash matters here: such a path has an empty last component, and it
    // must still give the same roots as the row without it.
    auto roots = syncRoots(c.oldExe, c.newDir);
    EXPECT_EQ(roots.source, fs::path(c.source)) << c.oldExe << " " << c.newDir;
    EXPECT_EQ(roots.destination, fs::path(c.destination)) << c.oldExe << " " << c.newDir;
  }
}

TEST(TreeCopy, CopiesTheNewTreeOverTheInstallationAndLeavesWhatItSkips) {
  test::TempDir inst, fresh;
  inst.write("Keldaro", "old program");
  inst.write("config.yaml", "mine");
  inst.write("data/app.db", "db");
  inst.write("extra.txt", "not in the new build");
  inst.write("web/dist/old.js", "old page");
  inst.write("update", "the running updater");

  // Each file that exists on both sides has different content, so the snapshot shows which side
  // won.
  fresh.write("Keldaro", "new program");
  ::chmod((fresh.path() / "Keldaro").c_str(), 0755);
  fresh.write("config.yaml", "theirs");
  // Skipped as a folder, not just as a file: the expected result has no "Data/" beside the
  // installation's "data/".
  fresh.write("Data/seed.db", "seed");
  fresh.write("update", "a new updater");
  fresh.write("update_temp/x", "x");
  fresh.write("web/dist/index.html", "new page");
  fresh.write("resources/icon.png", "icon");
  fresh.write("resources/data/r", "r");
  fresh.write("Resources/Config.yaml", "c");
  fresh.write("bin/data/d", "d");
  // The .bak suffix is matched without regard to case, and on the file's own name only: this file
  // is left out, while the one inside "old.bak" is copied.
  fresh.write("notes.BAK", "stale backup");
  fresh.write("old.bak/inner.txt", "inside a .bak folder");

  // The log lives in a third folder, so that it does not show up in the snapshot of the
  // installation.
  test::TempDir logDir;
  UpdateLog log(logDir.path() / "update.log");
  auto copied = applyUpdateDir(fresh.path(), inst.path(), log);
  ASSERT_TRUE(copied) << copied.error().message();

  // The result is an overlay, not a mirror: "extra.txt" stays although the new build lacks it.
  // Only web/dist is replaced as a whole.
  std::map<std::string, std::string> expected = {
      {"Keldaro", "493 new program"},  // 0755, the new file's mode
      {"config.yaml", "420 mine"},
      {"data/", ""},
      {"data/app.db", "420 db"},
      {"extra.txt", "420 not in the new build"},
      {"update", "420 the running updater"},
      {"web/", ""},
      {"web/dist/", ""},
      {"web/dist/index.html", "420 new page"},  // the old page went with the old web/dist
      {"resources/", ""},
      {"resources/icon.png", "420 icon"},
      {"Resources/", ""},  // a folder of the new tree, though its one file is skipped
      {"bin/", ""},
      {"bin/data/", ""},
      {"bin/data/d", "420 d"},
      {"old.bak/", ""},  // made for the file below it, not for itself
      {"old.bak/inner.txt", "420 inside a .bak folder"},
  };
  // Comparing whole maps catches unexpected leftovers as well as missing files.
  EXPECT_EQ(snapshot(inst.path()), expected);
  // A successful copy writes nothing to the log itself; the success line comes from the update run
  // that calls it.
  EXPECT_EQ(readFile(logDir.path() / "update.log"), "");
}

TEST(TreeCopy, NewTreeWithoutWebDistLeavesTheInstalledOne) {
  test::TempDir inst, fresh;
  inst.write("web/dist/old.js", "old page");
  // The new tree has a "web" folder but no "web/dist". The installed pages may be removed only
  // when new ones replace them, or the program would be left without any.
  fresh.write("web/other.txt", "o");
  test::TempDir logDir;
  UpdateLog log(logDir.path() / "update.log");
  ASSERT_TRUE(applyUpdateDir(fresh.path(), inst.path(), log));
  EXPECT_EQ(readFile(inst.path() / "web/dist/old.js"), "old page");
  EXPECT_EQ(readFile(inst.path() / "web/other.txt"), "o");
}

// A copy that fails part way puts back every file it overwrote, removed or created.
TEST(TreeCopy, FailurePartWayRestoresTheInstallationAsItWas) {
  struct Case {
    const char* name;
    const char* blocker;  // a file, or with a trailing '/' a folder, in the way of the new tree
    const char* newEntry;
    const char* errorPart;
  } cases[] = {
      {"FileWhereTheNewTreeHasAFolder", "assets", "assets/img.png", "mkdir "},
      {"FolderWhereTheNewTreeHasAFile", "assets/", "assets", "删除旧文件失败: remove "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir inst, fresh;
    inst.write("Keldaro", "old program");
    ::chmod((inst.path() / "Keldaro").c_str(), 0755);
    inst.write("a.txt", "old a");
    inst.write("web/dist/old.js", "old page");
    inst.write("zz-extra.txt", "kept");
    std::string blocker = c.blocker;
    if (blocker.back() == '/') {
      // Writing this file creates the folder and also keeps it non-empty, and a plain remove
      // cannot delete a folder that still has an entry.
      inst.write(blocker + "inner.txt", "in the folder");
    } else {
      inst.write(blocker, "a file");
    }

    // In lexical order "Keldaro", "Lib/", "a.txt" come before the blocker, the rest after it.
    fresh.write("Keldaro", "new program");
    // The installation has no "Lib", so undoing this step means deleting the new folder as well as
    // the file in it.
    fresh.write("Lib/libnew.so", "new library");
    fresh.write("a.txt", "new a");
    fresh.write(c.newEntry, "new entry");
    fresh.write("b.txt", "new b");
    fresh.write("web/dist/new.js", "new page");

    // Taken after the blocker is in place, so the comparison below also proves that the blocker
    // itself survives.
    auto before = snapshot(inst.path());
    test::TempDir logDir;
    UpdateLog log(logDir.path() / "update.log");
    auto copied = applyUpdateDir(fresh.path(), inst.path(), log);
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().message().find(c.errorPart), std::string::npos) << copied.error().message();
    // The message must name the entry that was in the way, not just the operation that failed.
    EXPECT_NE(copied.error().message().find("assets"), std::string::npos) << copied.error().message();
    EXPECT_EQ(snapshot(inst.path()), before);  // no leftovers either: the saved folder is gone
    EXPECT_NE(readFile(logDir.path() / "update.log").find("已恢复更新前的文件"), std::string::npos);
  }
}

TEST(TreeCopy, ExecutableAloneIsReplacedOrKeptWhole) {
  test::TempDir inst, fresh, logDir;
  UpdateLog log(logDir.path() / "update.log");
  fs::path old = inst.write("Keldaro", "old program");
  ::chmod(old.c_str(), 0755);
  auto before = snapshot(inst.path());

  // The new file does not exist. The old program must still be there afterwards, so the source has
  // to be found before the destination is touched.
  auto missing = replaceExecutable(fresh.path() / "Keldaro", old, log);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound)) << missing.error().message();
  EXPECT_EQ(snapshot(inst.path()), before);

  fs::path next = fresh.write("Keldaro", "new program");
  ::chmod(next.c_str(), 0700);
  ASSERT_TRUE(replaceExecutable(next, old, log));
  // The mode is the new file's 0700, not the old 0755, and the single entry shows that no
  // temporary or backup file stays beside it.
  EXPECT_EQ(snapshot(inst.path()), (std::map<std::string, std::string>{{"Keldaro", "448 new program"}}));
}

TEST(TreeCopy, CopyFileReplacesTheDestinationWithTheSourcesBytesAndMode) {
  test::TempDir dir;
  fs::path source = dir.write("Keldaro", std::string(200000, 'k'));
  ::chmod(source.c_str(), 0751);
  // The destination already exists with mode 0600, which overwriting its content alone would keep.
  // Finding 0751 below shows that the mode is carried over too.
  fs::path bak = dir.write("Keldaro.bak", "an earlier backup that is longer than nothing");
  ::chmod(bak.c_str(), 0600);
  ASSERT_TRUE(copyFile(source, bak));
  EXPECT_EQ(readFile(bak), std::string(200000, 'k'));
  EXPECT_EQ(fileMode(bak), 0751u);

  auto missing = copyFile(dir.path() / "nosuch", bak);
  ASSERT_FALSE(missing);
  // The whole message is fixed: operation, path, then the system's error text. The update run's
  // failure texts build on its "open " beginning.
  EXPECT_EQ(missing.error().message(), "open " + (dir.path() / "nosuch").string() + ": No such file or directory");
  EXPECT_EQ(readFile(bak), std::string(200000, 'k')) << "a missing source must not remove the destination";
}

}  // namespace
}  // namespace keldaro::updater

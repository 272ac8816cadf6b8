/*
 * Exercises saves that build the new content in a temporary file beside the destination and put it
 * in place only on commit, and the clean-up of temporaries left by earlier saves. A writer goes
 * through create, any number of writes, then commit; dropped before that, it leaves the
 * destination as it was. Other tests pin down file modes, symbolic links, error texts and the
 * umask. Tests that touch files work in a TempDir of their own, so they can compare whole
 * directory listings.
 */
#include "utils/file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace keldaro::utils {
namespace {

using test::fileMode;
using test::readFile;

namespace fs = std::filesystem;

using test::namesIn;

// EACCES and EPERM share one kind, and EIO comes out as Failed; the strerror text in the message
// still tells the codes apart.
TEST(FileError, NamesTheStepThePathAndTheReasonWithAKindCallersActOn) {
  struct Case {
    int err;
    ErrorKind kind;
  } cases[] = {{ENOENT, ErrorKind::NotFound}, {EACCES, ErrorKind::PermissionDenied},
               {EPERM, ErrorKind::PermissionDenied}, {EIO, ErrorKind::Failed}};
  for (const auto& c : cases) {
    Error e = fileError("open", "/x y/z", c.err);
    EXPECT_EQ(e.message(), std::string("open /x y/z: ") + std::strerror(c.err));
    EXPECT_TRUE(e.is(c.kind)) << c.err;
  }
}

TEST(ReplaceFileAtomically, ModeOfNewAndExistingFiles) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // nullopt: no file yet
    // Matters only when the file exists: a new one gets the given 0600 under either choice.
    // Replace can loosen as well as tighten, as 0400 becoming 0600 shows.
    ExistingMode existing;
    unsigned want;
  };
  const Case cases[] = {
      {"new file, keep", std::nullopt, ExistingMode::Keep, 0600},
      {"new file, replace", std::nullopt, ExistingMode::Replace, 0600},
      {"loose file kept", 0644, ExistingMode::Keep, 0644},
      {"loose file closed", 0644, ExistingMode::Replace, 0600},
      {"stricter file opened to the given mode", 0400, ExistingMode::Replace, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that f.json is truly absent where before is nullopt.
    test::TempDir dir;
    auto file = dir.path() / "f.json";
    if (c.before) {
      dir.write("f.json", "old");
      // Set by chmod because the mode a file gets at creation also depends on the umask.
      ASSERT_EQ(::chmod(file.c_str(), *c.before), 0);
    }
    ASSERT_TRUE(replaceFileAtomically(file, "new", fs::perms(0600), c.existing));
    EXPECT_EQ(readFile(file), "new");
    EXPECT_EQ(fileMode(file), c.want);
  }
}

TEST(AtomicFileWriter, OldFileStaysUntilCommitThenTheStreamReplacesIt) {
  test::TempDir dir;
  auto file = dir.write("data.bin", "old content");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // 0666 differs from the file's 0640, so the mode check after the commit can tell a kept mode
  // from the given one.
  auto out = AtomicFileWriter::create(file, fs::perms(0666));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->write("new "));
  // An empty piece is a valid write that adds nothing and does not end the stream.
  ASSERT_TRUE(out->write(""));
  ASSERT_TRUE(out->write("content, longer"));
  EXPECT_EQ(readFile(file), "old content");
  EXPECT_TRUE(fs::exists(out->temporaryPath()));
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(readFile(file), "new content, longer");
  EXPECT_EQ(fileMode(file), 0640u);  // an existing file keeps its mode
  // The full listing shows that the commit left no temporary behind.
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"data.bin"});
}

TEST(AtomicFileWriter, DroppedWithoutCommitLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    bool existed;
  };
  for (const Case c : {Case{"existing file", true}, Case{"new file", false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto file = dir.path() / "keep.txt";
    if (c.existed) dir.write("keep.txt", "precious");
    {
      // The inner scope ends the writer's life before the directory is listed; its destruction is
      // what must remove the temporary.
      auto out = AtomicFileWriter::create(file, fs::perms(0644));
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_TRUE(out->write("half of a new version"));
    }
    if (c.existed) {
      EXPECT_EQ(readFile(file), "precious");
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"keep.txt"});
    } else {
      EXPECT_TRUE(namesIn(dir.path()).empty());
    }
  }
}

TEST(AtomicFileWriter, ThroughALinkReplacesTheTargetAndKeepsTheLink) {
  test::TempDir dir;
  auto target = dir.write("real/file.txt", "old");
  auto link = dir.path() / "link.txt";
  fs::create_symlink(target, link);
  auto out = AtomicFileWriter::create(link, fs::perms(0644));
  ASSERT_TRUE(out) << out.error().message();
  // The temporary belongs beside the target, which may be on another file system than the link:
  // rename(2) cannot cross file systems, and renaming over the link's path would replace the link
  // itself.
  EXPECT_EQ(fs::path(out->temporaryPath()).parent_path(), target.parent_path());
  ASSERT_TRUE(out->write("new"));
  ASSERT_TRUE(out->commit());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(target), "new");
}

TEST(AtomicFileWriter, NewFileGetsTheGivenModeAndADirectoryIsRefused) {
  test::TempDir dir;
  auto file = dir.path() / "fresh";
  auto out = AtomicFileWriter::create(file, fs::perms(0604));
  ASSERT_TRUE(out) << out.error().message();
  // A commit with no write before it is valid and yields an empty file.
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(fileMode(file), 0604u);
  EXPECT_EQ(readFile(file), "");

  fs::create_directory(dir.path() / "sub");
  // The refusal comes from create, before anything is written, and its text has the form fileError
  // gives for the "open" step.
  auto refused = AtomicFileWriter::create(dir.path() / "sub", fs::perms(0644));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "open " + (dir.path() / "sub").string() + ": Is a directory");
  EXPECT_TRUE(namesIn(dir.path() / "sub").empty());
}

TEST(ProcessUmask, ReportsTheMaskInForce) {
  // umask(2) hands back the old mask only while setting a new one, and the mask belongs to the
  // whole process, so it is restored before the second check.
  mode_t before = ::umask(027);
  EXPECT_EQ(processUmask(), fs::perms(027));
  ::umask(before);
  EXPECT_EQ(processUmask(), fs::perms(before));
}

TEST(RemoveStaleTemporaries, RemovesOnlyThisFilesOwnTemporaries) {
  test::TempDir dir;
  auto file = dir.write("store.json", "{}");
  // These fit the full pattern: a dot, the file's name, ".tmp-" and six letters or digits. The
  // names in others each miss it in one respect, such as three or seven characters at the end, or
  // a dot among the six.
  const std::set<std::string> stale = {".store.json.tmp-AbC123", ".store.json.tmp-zzzzzz", ".store.json.tmp-000000"};
  for (const auto& name : stale) dir.write(name, "half a save");
  const std::set<std::string> others = {
      "store.json",
      ".store.json.tmp-abc",       // not what the save makes
      ".store.json.tmp-abcdefg",
      ".store.json.tmp-ab.cde",
      "store.json.tmp-abcdef",     // no leading dot
      ".other.json.tmp-abcdef",    // another store's
      ".store.json.bad",
      "outside.txt",
  };
  for (const auto& name : others) {
    if (name != "store.json") dir.write(name, "keep me");
  }
  // "folder" and "linkto" have six letters each, so both names fit the pattern; being a directory
  // and a symbolic link is what spares them.
  fs::create_directory(dir.path() / ".store.json.tmp-folder");
  fs::create_symlink(dir.path() / "outside.txt", dir.path() / ".store.json.tmp-linkto");
  dir.write("sub/.store.json.tmp-abcdef", "another folder");

  EXPECT_EQ(removeStaleTemporaries(file), int(stale.size()));

  std::set<std::string> want = others;
  want.insert({".store.json.tmp-folder", ".store.json.tmp-linkto", "sub"});
  EXPECT_EQ(namesIn(dir.path()), want);
  // The link's target must be untouched too: nothing may be removed or emptied through the link.
  EXPECT_EQ(readFile(dir.path() / "outside.txt"), "keep me");
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / ".store.json.tmp-abcdef"));
  // A second run finds nothing left to count, though the near misses are still there.
  EXPECT_EQ(removeStaleTemporaries(file), 0);
}

// A save through a symbolic link writes its temporaries beside the target, so that is where
// they are looked for.
TEST(RemoveStaleTemporaries, LooksBesideTheTargetOfASymbolicLink) {
  test::TempDir dir;
  auto target = dir.write("real/data.json", "{}");
  auto link = dir.path() / "link.json";
  fs::create_symlink(target, link);
  dir.write("real/.data.json.tmp-q1w2e3", "stale");
  // Fits the pattern for the link's own name in the link's own folder; if the search started from
  // there, this file would be the one removed.
  dir.write(".link.json.tmp-q1w2e3", "not made by a save of the link");

  EXPECT_EQ(removeStaleTemporaries(link), 1);
  EXPECT_EQ(namesIn(dir.path() / "real"), std::set<std::string>{"data.json"});
  EXPECT_TRUE(fs::exists(dir.path() / ".link.json.tmp-q1w2e3"));
}

TEST(RemoveStaleTemporaries, MissingFolderRemovesNothing) {
  test::TempDir dir;
  // The folder "none" was never created, and that counts as nothing to remove rather than as a
  // failure.
  EXPECT_EQ(removeStaleTemporaries(dir.path() / "none" / "store.json"), 0);
}

}  // namespace
}  // namespace keldaro::utils

/*
 * Tests pasting on a remote host, as a copy or a cut, first through the path rules alone and then
 * against a connected test account. The host tests plant files straight into the account's home
 * directory, paste over the session, and look at the same directory on disk to judge the result.
 * Most of them call PasteFile; those that must step in halfway use pasteHooked, which runs
 * pastePaths and pasteRemoteFile itself around a wrapped file system and command runner. Errors
 * are matched by exact text or prefix as well as by kind, so a change of wording in the paste code
 * has to be repeated here.
 */
#include "files/paste.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/account_files.h"
#include "support/connected_manager.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace keldaro::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Front part of a refusal's message; tests append the reason and compare the whole string. It is
// the text of ErrInvalidPaste plus a colon and a space, so the two must change together.
const std::string kRefused = "无效的粘贴路径或操作: ";

// ---- path rules ----

TEST(PastePath, MakesPathsAbsoluteAndCleanOrRefusesThem) {
  struct Case {
    // A std::string and not a C string, because the rows written with the s suffix hold NUL bytes
    // at which a const char* would end: "/srv/\0" would arrive as the acceptable "/srv/".
    std::string path;
    std::string home;
    std::string want;    // the path, when accepted
    std::string reason;  // the refusal's reason, else ""
  };
  // Relative text is judged before it is joined to the home. "a/../.." cleans to ".." and is
  // refused for lacking a name, though joined to /home/u it would give /home; "../v/x" keeps a
  // name and becomes /home/v/x. A tilde path is judged after joining, so "~/.." with home /home
  // comes out as "/" and is refused as the root. The home must be absolute and free of NUL, but
  // only when the path needs it.
  const Case cases[] = {
      {"~/notes.txt", "/home/u", "/home/u/notes.txt", ""},
      {"~", "/home/u", "/home/u", ""},
      {"~/", "/home/u/", "/home/u", ""},
      {"backup/notes.txt", "/home/u", "/home/u/backup/notes.txt", ""},
      {"../v/x", "/home/u", "/home/v/x", ""},
      {"/srv//a/./b/", "/home/u", "/srv/a/b", ""},
      {"/srv/a/../b", "/home/u", "/srv/b", ""},
      {"/../etc", "/home/u", "/etc", ""},
      {" x ", "/home/u", "/home/u/ x ", ""},  // trimmed only to test for blankness
      {"/abs", "", "/abs", ""},               // no home needed
      {"", "/home/u", "", "路径不能为空或包含 NUL"},
      {"   ", "/home/u", "", "路径不能为空或包含 NUL"},
      {"\t\n", "/home/u", "", "路径不能为空或包含 NUL"},
      {"a\0b"s, "/home/u", "", "路径不能为空或包含 NUL"},
      {"/srv/\0"s, "/home/u", "", "路径不能为空或包含 NUL"},
      {"~bob/notes.txt", "/home/u", "", "不支持 ~user 路径"},
      {"~bob", "/home/u", "", "不支持 ~user 路径"},
      {"~/x", "", "", "会话主目录不可用"},
      {"~", "home/u", "", "会话主目录不可用"},
      {"~/x", "/home/\0u"s, "", "会话主目录不可用"},
      {"x", "", "", "相对路径需要有效主目录"},
      {"x", "home/u", "", "相对路径需要有效主目录"},
      {".", "/home/u", "", "必须指定文件或目录名称"},
      {"..", "/home/u", "", "必须指定文件或目录名称"},
      {"./", "/home/u", "", "必须指定文件或目录名称"},
      {"a/../..", "/home/u", "", "必须指定文件或目录名称"},
      {"/", "/home/u", "", "不允许粘贴根目录"},
      {"///", "/home/u", "", "不允许粘贴根目录"},
      {"/tmp/..", "/home/u", "", "不允许粘贴根目录"},
      {"~/..", "/home", "", "不允许粘贴根目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path [" + c.path + "] home [" + c.home + "]");
    auto r = pastePath(c.path, c.home);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), kRefused + c.reason);
      // The message alone is not enough: callers tell a refusal from a host failure through this
      // predicate, so both have to hold.
      EXPECT_TRUE(IsInvalidPaste(r.error()));
    }
  }
}

// Several rows break more than one rule, and the reason that comes back shows which check ran
// first. "move" with a blank source and "/" as destination reports the action; "copy" from
// "~bob/x" to "/" reports the source.
TEST(PastePaths, TestsTheActionThenTheSourceThenTheDestinationThenEquality) {
  struct Case {
    const char* action;
    std::string source;
    std::string destination;
    std::string reason;
  };
  // The last two rows differ as text but not once cleaned: "notes.txt" and "~/notes.txt" both
  // become /home/u/notes.txt, and "/a/b/../c" and "/a/c/" both become /a/c. Equality therefore has
  // to be tested on the cleaned paths.
  const Case cases[] = {
      {"move", "   ", "/", "action 必须为 copy 或 cut"},
      {"", "/a", "/b", "action 必须为 copy 或 cut"},
      {"Copy", "/a", "/b", "action 必须为 copy 或 cut"},
      {"copy", "~bob/x", "/", "不支持 ~user 路径"},
      {"copy", "/a", "/", "不允许粘贴根目录"},
      {"cut", "notes.txt", "~/notes.txt", "源与目标不能相同"},
      {"copy", "/a/b/../c", "/a/c/", "源与目标不能相同"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.source + " -> " + c.destination);
    auto r = pastePaths(c.action, c.source, c.destination, "/home/u");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kRefused + c.reason);
    EXPECT_TRUE(IsInvalidPaste(r.error()));
    EXPECT_FALSE(IsPasteTargetExists(r.error()));
  }
  // On success the result carries the action as an enum value and both paths in absolute form,
  // ready for pasteRemoteFile.
  auto ok = pastePaths("cut", "~/a", "b", "/home/u");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->action, PasteAction::Cut);
  EXPECT_EQ(ok->source, "/home/u/a");
  EXPECT_EQ(ok->destination, "/home/u/b");
}

TEST(PasteErrors, RefusalsAndTheSkippedTargetAreTellableFromHostFailures) {
  EXPECT_EQ(ErrInvalidPaste().message(), "无效的粘贴路径或操作");
  EXPECT_EQ(ErrPasteTargetExists().message(), "目标已存在，已跳过且未覆盖");
  EXPECT_TRUE(IsInvalidPaste(ErrInvalidPaste()));
  EXPECT_TRUE(IsPasteTargetExists(ErrPasteTargetExists()));
  EXPECT_FALSE(IsInvalidPaste(ErrPasteTargetExists()));
  EXPECT_FALSE(IsPasteTargetExists(ErrInvalidPaste()));
  // Same kind, other text: some other bad argument, not a paste refusal.
  EXPECT_FALSE(IsInvalidPaste(Error("路径不能包含 NUL 字符", ErrorKind::InvalidArgument)));
  // The kind by itself does not make an error the skipped target. A raw rename failure of kind
  // TargetExists stays distinct from the paste's own answer.
  EXPECT_FALSE(IsPasteTargetExists(Error("sftp: rename: exists", ErrorKind::TargetExists)));
}

// ---- against a host ----

// Forwards to another PasteFileSystem, with hooks that act on the host at chosen moments.
class HookedFileSystem : public PasteFileSystem {
 public:
  // Takes ownership of the wrapped file system, which lives as long as the wrapper.
  explicit HookedFileSystem(std::unique_ptr<PasteFileSystem> inner) : inner_(std::move(inner)) {}
  // Runs just before the rename is forwarded, after whatever the paste checked earlier, so a test
  // can look at or change the host at the last moment before publishing.
  std::function<void(const std::string& from, const std::string& to)> beforeRename;
  std::function<void(const std::string& path)> afterChmod;

  Result<void> chmod(const std::string& path, uint32_t mode) override {
    auto r = inner_->chmod(path, mode);
    // Runs whether or not the chmod succeeded, and cannot alter the result, which was taken
    // beforehand. The test for an unset hook is needed because calling an empty std::function
    // throws.
    if (afterChmod) afterChmod(path);
    return r;
  }
  Result<ssh::SftpAttributes> lstat(const std::string& path) override { return inner_->lstat(path); }
  Result<void> mkdir(const std::string& path, uint32_t mode) override { return inner_->mkdir(path, mode); }
  Result<std::string> realpath(const std::string& path) override { return inner_->realpath(path); }
  Result<void> rename(const std::string& from, const std::string& to) override {
    if (beforeRename) beforeRename(from, to);
    return inner_->rename(from, to);
  }
  Result<ssh::SftpAttributes> stat(const std::string& path) override { return inner_->stat(path); }

 private:
  std::unique_ptr<PasteFileSystem> inner_;
};

class PasteTest : public ::testing::Test, protected test::AccountFiles {
 protected:
  // The order matters: the server must be up before its home and user can be handed to
  // AccountFiles, and uid() and home() are read after that.
  void SetUp() override {
    env_ = test::ConnectedManager::start();
    ASSERT_TRUE(env_);
    use(env_->server().homeDir(), env_->server().user());
    // Root reads files whatever their mode, so under uid 0 the copy of a mode 0 file would succeed
    // and the failure case would prove nothing.
    ASSERT_NE(uid(), 0u) << "the copy-failure tests need an account that file modes bind";
    // Relative paste paths resolve against the client's home while at() and plant() work from the
    // local one. Unless both are the same directory, the tests would inspect the wrong files.
    ASSERT_EQ(env_->client()->HomeDir(), home().string());
  }

  Result<void> paste(const std::string& source, const std::string& destination, const std::string& action = "copy") {
    return PasteFile(env_->manager(), env_->session(), source, destination, action);
  }

  // The paste with its file system wrapped in hooks, and its commands passed through `command`
  // when given.
  Result<void> pasteHooked(const std::string& source, const std::string& destination, const std::string& action,
                           const std::function<void(HookedFileSystem&)>& hook,
                           const std::function<Result<std::string>(const PasteCommandRunner&, const std::string&)>&
                               command = nullptr) {
    // Paths go through the same rules as in the pure tests, and a refusal returns before any hook
    // is installed or the host is touched.
    auto paths = pastePaths(action, source, destination, home().string());
    if (!paths) return fail(std::move(paths.error()));
    auto sftp = env_->client()->GetSftpClient();
    if (!sftp) return fail(std::move(sftp.error()));
    HookedFileSystem hooked(sftpPasteFileSystem(*sftp));
    // Hooks are set before the paste starts, so they are in place for its first file system call.
    hook(hooked);
    PasteCommandRunner host = [this](const std::string& line) {
      return env_->manager().ExecuteCommand(env_->session(), line);
    };
    PasteCommandRunner run = host;
    // The replacement calls host, not run, since run is the replacement itself and would recurse.
    // Capturing by reference is fine because host and command both outlive the paste call below.
    if (command) run = [&](const std::string& line) { return command(host, line); };
    return pasteRemoteFile(hooked, run, *paths);
  }

  std::string contentOf(const std::string& rel) const { return test::readFile(at(rel)); }

  // Names beginning ".keldaro-paste-" in `rel`.
  std::vector<std::string> stagingIn(const std::string& rel = "") const {
    std::vector<std::string> out;
    // An empty rel means the home itself, which is where staging folders appear when the
    // destination lies directly in the home.
    for (const auto& name : test::namesIn(rel.empty() ? home() : at(rel))) {
      if (name.starts_with(".keldaro-paste-")) out.push_back(name);
    }
    return out;
  }

  std::unique_ptr<test::ConnectedManager> env_;
};

// Uses lstat, so a link yields its own inode and not its target's. Returns 0 when the path cannot
// be read.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

TEST_F(PasteTest, RefusalsLeaveTheHostAsItWasAndHomeFormsLandInTheHome) {
  plant("notes.txt", "n");
  makeDir("backup");
  struct Case {
    const char* action;
    std::string source;
    std::string destination;
    std::string reason;  // "" when the paste goes through
    std::string landsAt; // home-relative, when it goes through
  };
  // Most refusals follow from the text of the paths. "notes.txt/x" is different: it passes the
  // text rules, and only the host can tell that its parent is a file, yet the answer is still a
  // refusal and not a host failure.
  const Case cases[] = {
      {"move", "   ", "/", "action 必须为 copy 或 cut", ""},
      {"copy", "   ", "copy.txt", "路径不能为空或包含 NUL", ""},
      {"copy", "notes\0.txt"s, "copy.txt", "路径不能为空或包含 NUL", ""},
      {"copy", "~bob/notes.txt", "copy.txt", "不支持 ~user 路径", ""},
      {"copy", "notes.txt", ".", "必须指定文件或目录名称", ""},
      {"copy", "notes.txt", "..", "必须指定文件或目录名称", ""},
      {"copy", "notes.txt", "/", "不允许粘贴根目录", ""},
      {"copy", "notes.txt", "/tmp/..", "不允许粘贴根目录", ""},
      {"copy", "notes.txt", "~/notes.txt", "源与目标不能相同", ""},
      {"copy", "notes.txt/x", "copy.txt", "路径父级不是目录", ""},
      {"copy", "~/notes.txt", "backup/notes.txt", "", "backup/notes.txt"},
      {"copy", "notes.txt", "~/copy.txt", "", "copy.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " [" + c.source + "] -> [" + c.destination + "]");
    // Taken afresh for each row, since the rows that succeed add files to the home. A refused
    // paste must leave this set unchanged, which also rules out leftover staging folders.
    const auto before = test::namesIn(home());
    auto r = paste(c.source, c.destination, c.action);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(contentOf(c.landsAt), "n");
      EXPECT_EQ(contentOf("notes.txt"), "n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), kRefused + c.reason);
      EXPECT_TRUE(IsInvalidPaste(r.error()));
      EXPECT_EQ(test::namesIn(home()), before);
    }
  }
  // The action is invalid too, but the unknown session is what gets reported, so the session is
  // looked up before the arguments are judged.
  auto unknown = PasteFile(env_->manager(), "ssh_999", "notes.txt", "x", "move");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "会话不存在");
  EXPECT_FALSE(IsInvalidPaste(unknown.error()));
}

TEST_F(PasteTest, HostFailuresCarryTheirPrefixAndCauseAndAreNoRefusal) {
  plant("sealed/secret", "s");
  // Only the file is sealed, not its folder. The source can still be examined and the copy begun,
  // and the failure comes from the copy command on reaching the file.
  ASSERT_EQ(::chmod(at("sealed/secret").c_str(), 0), 0);
  plant("file.txt", "f");
  struct Case {
    const char* name;
    const char* source;
    const char* destination;
    const char* prefix;
  };
  // The two missing-folder rows stop at different steps. For nowhere/x the parent is missing and
  // reading it fails; for nowhere/deeper/x the folder above the parent is missing as well, and
  // resolving the parent fails first.
  const Case cases[] = {
      {"missing source", "missing", "x", "读取源文件失败: sftp: "},
      {"missing destination folder", "file.txt", "nowhere/x", "读取路径父目录失败: sftp: "},
      {"missing folder above it", "file.txt", "nowhere/deeper/x", "解析路径父目录失败: sftp: "},
      {"unreadable file inside a copied folder", "sealed", "sealed-copy", "粘贴复制失败: 命令执行失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = paste(c.source, c.destination);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    ASSERT_NE(r.error().cause(), nullptr);
    // The message is a prefix naming the step followed by the cause's full text, so the host's own
    // words reach the user and the cause stays available separately.
    EXPECT_TRUE(r.error().message().ends_with(r.error().cause()->message()));
    EXPECT_FALSE(IsInvalidPaste(r.error()));
    EXPECT_FALSE(IsPasteTargetExists(r.error()));
  }
  EXPECT_FALSE(present("sealed-copy"));
  // A copy that fails midway must clear its staging folder as well as leave no destination. The
  // streamed front() is evaluated only when the expectation fails, so it never runs on an empty
  // list.
  EXPECT_TRUE(stagingIn().empty()) << "left: " << stagingIn().front();
}

TEST_F(PasteTest, AFolderGoesNowhereInsideItselfButBesideAPrefixOfItsName) {
  plant("a/inner.txt", "i");
  makeDir("a/b");
  for (const char* action : {"copy", "cut"}) {
    SCOPED_TRACE(action);
    // "a/b" already exists, yet the answer is the refusal and not the existing target, so the
    // check for pasting into itself comes first. "a/new" does not exist and is refused all the
    // same.
    for (const char* destination : {"a/b", "a/b/c", "a/new"}) {
      auto r = paste("a", destination, action);
      ASSERT_FALSE(r) << destination;
      EXPECT_EQ(r.error().message(), kRefused + "不能将目录粘贴到自身子目录") << destination;
    }
    EXPECT_EQ(test::namesIn(at("a")), (std::set<std::string>{"b", "inner.txt"}));
    EXPECT_TRUE(test::namesIn(at("a/b")).empty());
  }
  // "ab" starts with the text "a" but is a sibling, not a child. Comparing path prefixes without
  // the separator would wrongly refuse it.
  ASSERT_TRUE(paste("a", "ab"));
  EXPECT_EQ(contentOf("ab/inner.txt"), "i");
  EXPECT_TRUE(fs::is_directory(at("ab/b")));
  EXPECT_EQ(contentOf("a/inner.txt"), "i");
}

TEST_F(PasteTest, PathsThatMeetThroughALinkedParentAreOnePath) {
  plant("real/f.txt", "f");
  makeDir("real/d");
  link(at("real").string(), "alias");
  // The text of the two paths differs, so pastePaths lets them through. They become equal only
  // after the host resolves the parent "alias" to "real".
  auto same = paste("real/f.txt", "alias/f.txt");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), kRefused + "源与目标不能相同");
  // Here the destination's parent, alias/d, resolves to real/d, which is the source itself.
  auto inside = paste("real/d", "alias/d/x");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), kRefused + "不能将目录粘贴到自身子目录");
  EXPECT_EQ(test::namesIn(at("real")), (std::set<std::string>{"d", "f.txt"}));
  // The link as the last element is not resolved: it is the thing pasted.
  ASSERT_TRUE(paste("alias", "alias-copy"));
  EXPECT_TRUE(fs::is_symlink(at("alias-copy")));
}

TEST_F(PasteTest, CopyingALinkMakesALinkWithTheSameTarget) {
  plant("target.txt", "t");
  makeDir("target-dir");
  plant("target-dir/big.bin", "b");
  struct Case {
    const char* name;
    std::string target;  // as the link holds it
  };
  // Covers a relative target, an absolute one to a folder with content, and one that leads
  // nowhere. A copy that followed links would produce a file, produce a folder, and fail, in that
  // order.
  const Case cases[] = {
      {"to-file", "target.txt"},
      {"to-dir", at("target-dir").string()},
      {"dangling", "no/such/thing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link(c.target, std::string("link-") + c.name);
    ASSERT_TRUE(paste(std::string("link-") + c.name, std::string("copy-") + c.name));
    const fs::path copy = at(std::string("copy-") + c.name);
    // symlink_status does not follow the link, so the dangling copy is recognized too.
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(copy)));
    EXPECT_EQ(fs::read_symlink(copy).string(), c.target);
  }
  // Inside a copied folder too.
  makeDir("tree");
  link("../target-dir", "tree/inner-link");
  ASSERT_TRUE(paste("tree", "tree-copy"));
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(at("tree-copy/inner-link"))));
  // The target text must stay as it was, not be rewritten for the new place or replaced by the
  // folder's content.
  EXPECT_EQ(fs::read_symlink(at("tree-copy/inner-link")).string(), "../target-dir");
}

TEST_F(PasteTest, AnythingAtTheDestinationIsLeftAloneAndReportedAsExisting) {
  plant("src.txt", "new");
  plant("taken.txt", "old");
  makeDir("taken-dir");
  link("no/such/thing", "dangling");
  for (const char* action : {"copy", "cut"}) {
    // The dangling link is the hard case: a check that follows links would find nothing there and
    // take the name as free.
    for (const char* destination : {"dangling", "taken.txt", "taken-dir"}) {
      SCOPED_TRACE(std::string(action) + " onto " + destination);
      auto r = paste("src.txt", destination, action);
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsPasteTargetExists(r.error())) << r.error().message();
      EXPECT_EQ(r.error().message(), "目标已存在，已跳过且未覆盖");
    }
  }
  EXPECT_EQ(fs::read_symlink(at("dangling")).string(), "no/such/thing");
  EXPECT_EQ(contentOf("taken.txt"), "old");
  // A move or copy given an existing folder as its target may drop the file inside it, as mv and
  // cp do, so the folder must still be empty.
  EXPECT_TRUE(test::namesIn(at("taken-dir")).empty());
  EXPECT_EQ(contentOf("src.txt"), "new");
  EXPECT_TRUE(stagingIn().empty());
}

TEST_F(PasteTest, CutIsOneRenameThatKeepsTheInode) {
  plant("moving.txt", "m");
  plant("moving-dir/inside.txt", "i");
  makeDir("elsewhere");
  for (const char* name : {"moving.txt", "moving-dir"}) {
    SCOPED_TRACE(name);
    // A rename keeps the inode, while copying and then deleting would give the new file another
    // one. Comparing before and after tells the two apart, for a folder as well as for a file.
    const ino_t before = inodeOf(at(name));
    ASSERT_TRUE(paste(name, std::string("elsewhere/") + name, "cut"));
    EXPECT_FALSE(present(name));
    EXPECT_EQ(inodeOf(at(std::string("elsewhere/") + name)), before);
  }
  EXPECT_EQ(contentOf("elsewhere/moving-dir/inside.txt"), "i");
  EXPECT_TRUE(stagingIn("elsewhere").empty());
}

TEST_F(PasteTest, ACutAcrossFileSystemsFailsAndKeepsTheSource) {
  plant("stays.txt", "s");
  const fs::path mnt = makeDir("other-fs");
  // The mount belongs to the account and is writable by it, so the rename fails for crossing file
  // systems and not for lack of permission.
  const std::string options = fmt::format("uid={},gid={},mode=0755", uid(), gid());
  test::ScopedMount mount("tmpfs", mnt, "tmpfs", 0, options);
  ASSERT_TRUE(mount.ok()) << mount.error();
  auto r = paste("stays.txt", "other-fs/stays.txt", "cut");
  const auto inMount = test::namesIn(mnt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("粘贴发布失败（移动可能受权限或跨设备限制，未执行源删除）: sftp: "))
      << r.error().message();
  EXPECT_FALSE(IsPasteTargetExists(r.error()));
  // A cut does not fall back to copying and deleting: nothing arrives on the other file system and
  // the source stays whole.
  EXPECT_TRUE(inMount.empty());
  EXPECT_EQ(contentOf("stays.txt"), "s");
}

TEST_F(PasteTest, ACopyIsStagedInAPrivateFolderThatGoesAfterwards) {
  plant("tree/a/one.txt", "1");
  plant("tree/two.txt", "2");
  std::string staging;
  unsigned stagingMode = 0;
  auto r = pasteHooked("tree", "tree-copy", "copy", [&](HookedFileSystem& hooked) {
    // The chmod reveals the staging folder's random name. Its mode has to be read here, because
    // the folder is gone by the time the paste returns.
    hooked.afterChmod = [&](const std::string& path) {
      staging = path;
      stagingMode = test::fileMode(path);
    };
    hooked.beforeRename = [&](const std::string& from, const std::string&) {
      // The copy is built as "item" inside the staging folder, and a single rename then puts it at
      // the destination, so a half-finished tree is never visible under the final name.
      EXPECT_EQ(from, staging + "/item");
      EXPECT_FALSE(present("tree-copy")) << "the copy shows only once it is whole";
    };
  });
  ASSERT_TRUE(r) << r.error().message();
  // Staging in the destination's own folder keeps the publishing rename within one directory.
  EXPECT_EQ(fs::path(staging).parent_path(), home()) << "beside the destination";
  EXPECT_TRUE(std::regex_match(fs::path(staging).filename().string(), std::regex(R"(\.keldaro-paste-[0-9a-f]{32})")))
      << staging;
  EXPECT_EQ(stagingMode, 0700u);
  EXPECT_EQ(contentOf("tree-copy/a/one.txt"), "1");
  EXPECT_EQ(contentOf("tree-copy/two.txt"), "2");
  EXPECT_TRUE(stagingIn().empty());
}

TEST_F(PasteTest, AFailedCleanupIsLoggedAndLeavesTheCopysResultAlone) {
  test::LogCapture log;
  plant("src.txt", "s");
  std::string staging;
  auto r = pasteHooked(
      "src.txt", "copy.txt", "copy",
      [&](HookedFileSystem& hooked) { hooked.afterChmod = [&](const std::string& path) { staging = path; }; },
      [](const PasteCommandRunner& host, const std::string& line) -> Result<std::string> {
        // Fails just the cleanup command and passes the others to the host, so the copy itself
        // still runs for real.
        if (line.starts_with("rm ")) return fail("命令执行失败: refused");
        return host(line);
      });
  // By the time cleanup fails the copy is already published, so the paste reports success and the
  // failure goes to the log with the folder's path.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(contentOf("copy.txt"), "s");
  EXPECT_NE(log.text().find("Paste staging cleanup failed (" + staging + "): 命令执行失败: refused"), std::string::npos)
      << log.text();
}

TEST_F(PasteTest, ADestinationThatAppearsBeforeTheRenameIsReportedAsExisting) {
  plant("src.txt", "mine");
  for (const char* action : {"copy", "cut"}) {
    SCOPED_TRACE(action);
    const std::string destination = std::string("raced-") + action;
    auto r = pasteHooked("src.txt", destination, action, [&](HookedFileSystem& hooked) {
      // Plants a file after the paste has found the destination free. Only the rename can notice
      // it now, and it has to refuse: a plain POSIX rename would silently replace the file.
      hooked.beforeRename = [&](const std::string&, const std::string&) { plant(destination, "theirs"); };
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsPasteTargetExists(r.error())) << r.error().message();
    EXPECT_EQ(contentOf(destination), "theirs");
    // A cut that loses the race must keep its source, and a copy must also remove its staging
    // folder, which is checked after the loop.
    EXPECT_EQ(contentOf("src.txt"), "mine");
  }
  EXPECT_TRUE(stagingIn().empty());
}

TEST_F(PasteTest, AwkwardNamesArePastedAsOneLiteralOperand) {
  // These names would be split, expanded, run or read as options if they reached a shell unquoted.
  // The single quote also tests the quoting itself, since it would close a single-quoted word
  // early.
  const char* names[] = {"it's", "$HOME", "`touch pwned1`", "$(touch pwned2)", "line\nbreak", "-rf", "--", "-n x",
                         "semi;colon", "*"};
  makeDir("in");
  makeDir("out");
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Each file contains its own name, so a paste that picked up a different file would show in
    // the content.
    plant(std::string("in/") + name, name);
    ASSERT_TRUE(paste(std::string("in/") + name, std::string("out/") + name));
    EXPECT_EQ(contentOf(std::string("out/") + name), name);
  }
  std::set<std::string> want(std::begin(names), std::end(names));
  // Comparing whole sets catches extra entries as well as missing ones, such as a name split in
  // two at its space or newline.
  EXPECT_EQ(test::namesIn(at("out")), want);
  EXPECT_EQ(test::namesIn(at("in")), want);
  // These files would appear if the shell had run the commands embedded in the names with the home
  // as its working directory.
  EXPECT_FALSE(present("pwned1"));
  EXPECT_FALSE(present("pwned2"));
}

}  // namespace
}  // namespace keldaro::files

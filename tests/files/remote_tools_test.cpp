#include "files/remote_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ssh/shell_quote.h"
#include "support/connected_manager.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace keldaro::files {
namespace {

namespace fs = std::filesystem;
using Tools = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- pure helpers ----

TEST(DependencyTools, DropsRepeatsAndRefusesUnknownNames) {
  struct Case {
    Tools in;
    Tools want;
    // Null marks a case that must succeed and be compared with `want`; otherwise `want` is not
    // looked at.
    const char* error;
  };
  // The refused name is quoted and escaped in the message: its double quote becomes \" and its
  // newline \n, so a strange name cannot split the text over two lines.
  const Case cases[] = {
      {{"tar", "tar", "zip"}, {"tar", "zip"}, nullptr},
      {{"screen", "gzip", "unzip", "gzip", "screen"}, {"screen", "gzip", "unzip"}, nullptr},
      {{"rar"}, {}, "不支持自动安装的工具: \"rar\""},
      {{"tar", "ta\"r\n"}, {}, "不支持自动安装的工具: \"ta\\\"r\\n\""},
      {{"tar", "TAR"}, {}, "不支持自动安装的工具: \"TAR\""},
      {{}, {}, "未指定需要安装的工具"},
  };
  for (const auto& c : cases) {
    auto got = dependencyTools(c.in);
    if (c.error) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(got.error().is(ErrorKind::InvalidArgument));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Extraction goes by the end of the file name, whatever its case, while compression takes a format
// word that has to match exactly. The two therefore differ on similar input: "x.tgz" and
// "ARCHIVE.TAR.GZ" can be extracted, but "tgz" and "TAR" are refused as formats.
TEST(ArchiveTools, ByEndingAndByFormat) {
  struct Case {
    const char* name;
    Tools want;  // empty: refused
  };
  // The longer ending has to win: "ARCHIVE.TAR.GZ" needs tar and gzip, while "data.sql.GZ" is a
  // plain gzip file and needs gzip alone. The bare name "zip" has no dot before it and is refused,
  // as is "x.tar.bz2".
  const Case extract[] = {
      {"site.zip", {"unzip"}},       {"ARCHIVE.TAR.GZ", {"tar", "gzip"}}, {"x.tgz", {"tar", "gzip"}},
      {"a.tar", {"tar"}},            {"data.sql.GZ", {"gzip"}},           {"backup.7z", {}},
      {"x.tar.bz2", {}},             {"zip", {}},                         {"", {}},
  };
  for (const auto& c : extract) {
    auto got = archiveExtractTools(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "不支持的文件格式");
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  const Case compress[] = {{"tar", {"tar"}}, {"zip", {"zip"}}, {"tar.gz", {"tar", "gzip"}},
                           {"TAR", {}},      {"tgz", {}},      {"7z", {}}};
  for (const auto& c : compress) {
    auto got = archiveCompressTools(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "不支持的压缩格式");
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Backslashes count as separators and come out as "/". The two functions treat trailing slashes
// differently, so joining their results does not always give the path back: for "a/b/" the folder
// is "a/b" and the base is "b".
TEST(PosixPaths, DirAndBase) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  };
  // The folder is what stands before the last slash, and the base is the last non-empty component.
  // "a\b//" first reads as "a/b//"; cutting at the last slash leaves "a/b/", while skipping both
  // trailing slashes gives "b". A path with no slash, the empty one included, lies in ".".
  const Case cases[] = {
      {"/data/out.tar.gz", "/data", "out.tar.gz"},
      {"/out.zip", "/", "out.zip"},
      {"out.zip", ".", "out.zip"},
      {"a/b/", "a/b", "b"},
      {"/", "/", ""},
      {"", ".", ""},
      {"C:\\data\\x.zip", "C:/data", "x.zip"},
      {"a\\b//", "a/b/", "b"},
      {"-rf.zip", ".", "-rf.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(posixDir(c.path), c.dir) << c.path;
    EXPECT_EQ(posixBase(c.path), c.base) << c.path;
  }
}

// A runner that answers from a script of canned replies and records what it was given.
struct FakeRunner {
  // One reply for each expected call, in order. A call beyond the last reply makes `at` throw, so
  // an unexpected extra command fails the test.
  std::vector<Result<std::string>> replies;
  std::string partial;  // handed out with a time-out
  std::vector<std::string> scripts;
  std::vector<std::chrono::nanoseconds> limits;

  RemoteRunner runner() {
    // The lambda keeps a pointer to this object, so the FakeRunner has to stay alive and in place
    // for as long as the returned runner is used.
    return [this](const std::string& script, std::chrono::nanoseconds limit, std::string* partialOutput) {
      scripts.push_back(script);
      limits.push_back(limit);
      // Filled in on each call that passes a pointer, successful ones too, so it is up to the
      // tested code to use it only after a time-out.
      if (partialOutput) *partialOutput = partial;
      // The script was already pushed above, so the first call sees size 1 and takes reply 0.
      auto reply = replies.at(scripts.size() - 1);
      return reply;
    };
  }
};

// The request names tar twice, yet one script answers for all tools and the result has one entry
// per tool. A tool without a readable answer fails the whole check instead of being taken as
// absent, since that would start a needless installation.
TEST(CheckRemoteDependencies, ReadsOnlyWellFormedLinesAndNeedsEveryTool) {
  struct Case {
    const char* name;
    Result<std::string> reply;
    std::map<std::string, bool> want;
    const char* error;
  };
  // A line counts when, after trimming, it is a tool name with =1 or =0. In the second case
  // "zip=2" is passed over and the later "zip=0" decides, while the carriage return after "tar=1"
  // is trimmed away. In the third, "zip=yes" leaves zip unanswered.
  const Case cases[] = {
      {"both", std::string("tar=1\nzip=0\n"), {{"tar", true}, {"zip", false}}, nullptr},
      {"trimmed and noise ignored", std::string("motd here\n  tar=1 \r\nzip=2\nzip=0\n"),
       {{"tar", true}, {"zip", false}}, nullptr},
      {"one missing", std::string("tar=1\nzip=yes\n"), {}, "检查远端工具失败: 未返回 zip 的检测结果"},
      {"runner failed", fail("会话不存在", ErrorKind::NotFound), {}, "检查远端工具失败: 会话不存在"},
  };
  for (const auto& c : cases) {
    FakeRunner fake{.replies = {c.reply}};
    auto got = checkRemoteDependencies({"tar", "zip", "tar"}, fake.runner());
    ASSERT_EQ(fake.scripts.size(), 1u) << c.name;
    EXPECT_EQ(fake.limits[0], kProbeLimit);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // The wrapped error adds a prefix to the text but has to keep the runner's error as its cause
  // and still answer to its kind, because callers can tell a lost session from other failures by
  // NotFound.
  FakeRunner fake{.replies = {fail("会话不存在", ErrorKind::NotFound)}};
  auto got = checkRemoteDependencies({"tar"}, fake.runner());
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_TRUE(got.error().is(ErrorKind::NotFound));
}

// The first reply is the probe saying tar is absent, the second the installation running out of
// time. What was printed until then has to reach the caller as the log, and the error keeps its
// Timeout kind under the added prefix.
TEST(EnsureRemoteDependencies, TimedOutInstallReturnsThePartialOutput) {
  FakeRunner fake{.replies = {std::string("tar=0\n"), fail("命令执行超时(>3m0s): ", ErrorKind::Timeout)},
                  .partial = "Reading package lists..."};
  LoggedResult r = ensureRemoteDependencies({"tar"}, fake.runner());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.log, "Reading package lists...");
  EXPECT_TRUE(r.error->message().starts_with("缺少工具 tar，自动补装失败: 命令执行超时")) << r.error->message();
  EXPECT_TRUE(r.error->is(ErrorKind::Timeout));
  // Exactly two calls: after a failed installation the tools are not probed again.
  ASSERT_EQ(fake.limits.size(), 2u);
  EXPECT_EQ(fake.limits[1], kInstallLimit);
}

// ---- installation against stand-in package managers ----

// A session whose PATH holds nothing but `bin`, so that the test decides which package managers,
// tools, sudo and id the host has. Stand-in package managers record their arguments in
// `calls.log` and "install" a tool by writing a stand-in for it into `bin`.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directory(bin());
    fs::permissions(bin(), fs::perms(0777));
    env_ = test::ConnectedManager::start({.server = {.extraConfig = {"SetEnv PATH=" + bin().string()}}});
    ASSERT_TRUE(env_);
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  // The log lies inside `bin`, so emptying that folder between cases also clears the recorded
  // calls.
  fs::path callLog() const { return bin() / "calls.log"; }

  void script(const std::string& name, const std::string& body) {
    fs::path p = bin() / name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it becomes executable. The interpreter is named by its full path because PATH holds
    // nothing but `bin`.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms(0755));
  }
  // A package manager that installs every tool name among its arguments, or none.
  void packageManager(const std::string& name, bool installs = true) {
    // Logs the manager's name and arguments as one line, then walks the arguments and creates a
    // script for those that are known tool names. "dnf install -y tar zip" thus makes `bin/tar`
    // and `bin/zip` and skips "install" and "-y". chmod is called by its full path since the
    // session's PATH does not offer it.
    std::string body = "printf '%s\\n' \"" + name + " $*\" >> '" + callLog().string() + "'\n";
    if (installs) {
      body += "for a; do case \"$a\" in tar|zip|gzip|unzip|screen) printf '#!/bin/sh\\n' > '" + bin().string() +
              "'/\"$a\"; /bin/chmod 755 '" + bin().string() + "'/\"$a\";; esac; done";
    }
    script(name, body);
  }
  void link(const std::string& name, const std::string& target) { fs::create_symlink(target, bin() / name); }

  // One line per call, in the order they ran. Cases in which nothing may run leave no log file at
  // all and expect an empty list here.
  std::vector<std::string> calls() const { return test::linesOf(test::readFile(callLog())); }

  test::TempDir dir_;
  std::unique_ptr<test::ConnectedManager> env_;
};

TEST_F(InstallTest, PicksThePackageManagerAndReportsWhyItCannot) {
  struct Case {
    const char* name;
    bool root;           // id -u prints 0
    const char* sudo;    // "" none, "ok" runs `sudo -n` commands, "password" refuses them
    Tools managers;      // installing stand-ins
    Tools brokenManagers;  // stand-ins that exit 0 and install nothing
    Tools present;       // tools there before
    Tools request;
    std::vector<std::string> wantCalls;
    const char* wantLog;    // exact, when the call succeeds
    const char* wantError;  // a part of the failure text
  };
  const Case cases[] = {
      {"dnf before yum", true, "", {"yum", "dnf"}, {}, {}, {"tar", "tar", "zip"},
       {"dnf install -y tar zip"}, "已自动补装工具: tar, zip\n", nullptr},
      {"apt-get updates first", true, "", {"apt-get", "dnf"}, {}, {"tar"}, {"tar", "gzip"},
       {"apt-get update", "apt-get install -y gzip"}, "已自动补装工具: gzip\n", nullptr},
      {"apk", true, "", {"apk", "pacman"}, {}, {}, {"unzip"}, {"apk add unzip"}, "已自动补装工具: unzip\n", nullptr},
      {"pacman", true, "", {"pacman"}, {}, {}, {"screen"}, {"pacman -S --needed --noconfirm screen"},
       "已自动补装工具: screen\n", nullptr},
      {"all present: nothing runs", true, "", {"dnf"}, {}, {"tar", "zip"}, {"zip", "tar"}, {}, "", nullptr},
      {"sudo without password", false, "ok", {"yum"}, {}, {}, {"gzip"}, {"sudo -n yum install -y gzip", "yum install -y gzip"},
       "已自动补装工具: gzip\n", nullptr},
      {"no package manager", true, "", {}, {}, {}, {"tar", "zip"}, {}, nullptr,
       "缺少工具 tar, zip，自动补装失败: "},
      {"no package manager: the list", true, "", {}, {}, {}, {"tar", "zip"}, {}, nullptr,
       "未知的包管理器，无法自动安装依赖，请在终端手动安装: tar zip"},
      {"sudo wants a password", false, "password", {"dnf"}, {}, {}, {"zip"}, {"sudo -n dnf install -y zip"}, nullptr,
       "自动安装失败: 请确认软件源可用且当前用户具有非交互 sudo 权限，或在终端手动安装依赖"},
      {"not root and no sudo", false, "", {"dnf"}, {}, {}, {"zip"}, {}, nullptr,
       "自动安装失败: 当前用户不是 root 且未安装 sudo，请使用 root 或在终端手动安装依赖"},
      {"still missing afterwards", true, "", {}, {"dnf"}, {"tar"}, {"tar", "zip"}, {"dnf install -y zip"}, nullptr,
       "安装后仍未找到工具: zip，请检查 PATH 或手动安装"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one session, so leftovers of the previous host have to go first: a tool
    // still lying in `bin` would count as installed, and the old log would add calls.
    for (const auto& e : fs::directory_iterator(bin())) fs::remove(e.path());
    if (c.root) {
      script("id", "echo 0");
    } else {
      link("id", "/usr/bin/id");  // the fixture's account is not root
    }
    if (std::string(c.sudo) == "ok") {
      // Takes nothing but the non-interactive form: without -n it exits with 9, otherwise it drops
      // the flag and becomes the command that follows. A version that could wait for a password
      // would therefore show up as a failure.
      script("sudo", "printf '%s\\n' \"sudo $*\" >> '" + callLog().string() +
                         "'\n[ \"$1\" = -n ] || exit 9\nshift\nexec \"$@\"");
    } else if (std::string(c.sudo) == "password") {
      // Logs the attempt before refusing, so the case can tell that sudo was tried from a host
      // where it is missing.
      script("sudo", "printf '%s\\n' \"sudo $*\" >> '" + callLog().string() +
                         "'\necho 'sudo: a password is required' >&2\nexit 1");
    }
    for (const auto& m : c.managers) packageManager(m);
    for (const auto& m : c.brokenManagers) packageManager(m, false);
    for (const auto& t : c.present) script(t, "exit 0");
    link("env", "/usr/bin/env");

    LoggedResult r = InstallDependencies(env_->manager(), env_->session(), c.request);
    EXPECT_EQ(calls(), c.wantCalls);
    if (c.wantError) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(contains(r.error->message(), c.wantError)) << r.error->message();
      // These failures put their explanation in the error and leave the log empty, unlike the
      // timed-out installation above, which hands back its partial output.
      EXPECT_EQ(r.log, "");
    } else {
      ASSERT_TRUE(r.ok()) << r.error->message();
      EXPECT_EQ(r.log, c.wantLog);
    }
  }
}

// Hosts whose login shell is a plain POSIX sh (dash, busybox ash) run the same script.
TEST(DependencyInstallCommand, RunsUnderAPlainPosixShell) {
  test::TempDir dir;
  const fs::path calls = dir.path() / "calls.log";
  // Writes an executable into the folder that serves as the whole PATH for the two runs below.
  auto tool = [&](const std::string& name, const std::string& body) {
    auto p = dir.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms(0755));
  };
  tool("id", "echo 0");
  tool("apk", "printf '%s\\n' \"apk $*\" >> '" + calls.string() + "'\nfor a; do printf '' > '" +
                  dir.path().string() + "'/\"$a\"; /bin/chmod 755 '" + dir.path().string() + "'/\"$a\"; done");
  const std::string script = dependencyInstallCommand({"tar", "zip"});
  // env -i clears the environment, so PATH is the one variable handed over, and the shell is named
  // by its full path because that PATH does not lead to it.
  EXPECT_EQ(test::runCommand({"/usr/bin/env", "-i", "PATH=" + dir.path().string(), "/bin/sh", "-c", script}), 0);
  EXPECT_EQ(test::readFile(calls), "apk add tar zip\n");

  // tar stays from the first run, but zip is gone and so is the package manager, so the same
  // script has to end with 1.
  fs::remove(dir.path() / "apk");
  fs::remove(dir.path() / "zip");
  EXPECT_EQ(test::runCommand({"/usr/bin/env", "-i", "PATH=" + dir.path().string(), "/bin/sh", "-c", script}), 1);
}

// A check may look but not install: dnf is available and two tools are missing, yet no call is
// recorded. For an unknown session, installation fails with the same text as the check because it
// begins with that probe.
TEST_F(InstallTest, CheckDependenciesProbesTheFourArchiveTools) {
  script("tar", "exit 0");
  script("unzip", "exit 0");
  packageManager("dnf");
  auto got = CheckDependencies(env_->manager(), env_->session());
  ASSERT_TRUE(got) << got.error().message();
  const std::map<std::string, bool> want = {{"gzip", false}, {"tar", true}, {"unzip", true}, {"zip", false}};
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(CheckDependencies(env_->manager(), "nope").error().message(), "检查远端工具失败: 会话不存在");
  LoggedResult r = InstallDependencies(env_->manager(), "nope", {"tar"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "检查远端工具失败: 会话不存在");
}

// ---- archives with the real tools ----

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = test::ConnectedManager::start();
    ASSERT_TRUE(env_);
  }

  ssh::SSHManager& manager() { return env_->manager(); }
  const std::string& id() { return env_->session(); }
  fs::path home() { return env_->server().homeDir(); }
  // The server's home is a folder on this machine, so the same absolute path serves as an argument
  // for the remote side and for reading the result locally.
  std::string at(const std::string& rel) { return (home() / rel).string(); }

  // Runs `command` in the account's home as the account.
  std::string sh(const std::string& command) {
    auto out = manager().ExecuteCommand(id(), command);
    EXPECT_TRUE(out) << command << ": " << out.error().message();
    return out ? *out : "";
  }
  std::set<std::string> names(const std::string& rel) { return test::namesIn(home() / rel); }
  // Everything below `rel`, relative to it, folders ending in "/".
  std::set<std::string> tree(const std::string& rel) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home() / rel)) {
      std::string p = fs::relative(e.path(), home() / rel).string();
      out.insert(e.is_directory() ? p + "/" : p);
    }
    return out;
  }

  std::unique_ptr<test::ConnectedManager> env_;
};

TEST_F(ArchiveTest, ExtractUnwrapsALoneTopFolderAndKeepsEverythingElse) {
  // Prepares one archive per rule, all in the home: site.zip has a lone top folder, ARCHIVE.TAR.GZ
  // several top entries with hidden names among them, -rf.zip the contents of site without the
  // folder and a name that looks like options, link.tar a lone link, and data.sql.GZ a single
  // compressed file.
  sh("mkdir -p src/site src/two/b && cd src && printf hi > site/index.html && printf x > site/.htaccess && "
     "zip -qr ../site.zip site && printf a > two/a.txt && printf b > two/b/c && printf h > two/.env && "
     "printf d > two/..dots && (cd two && tar -czf ../../ARCHIVE.TAR.GZ a.txt b .env ..dots) && "
     "(cd site && zip -qr ../../-rf.zip .) && mkdir -p ../lonelink/real && ln -s real ../lonelink/link && "
     "(cd ../lonelink && tar -cf ../link.tar link) && printf 'one\\n' | gzip > ../data.sql.GZ");
  struct Case {
    const char* archive;
    const char* dest;
    std::set<std::string> want;  // the destination's tree afterwards
    bool unwrapped;
  };
  // For site.zip the tree holds index.html without a leading "site/", since the lone folder was
  // removed. ".env" and "..dots" would be lost if the move into place used a plain * pattern,
  // which passes over names that begin with a dot.
  const Case cases[] = {
      {"site.zip", "out1", {"index.html", ".htaccess"}, true},
      {"ARCHIVE.TAR.GZ", "out2", {"a.txt", "b/", "b/c", ".env", "..dots"}, false},
      {"-rf.zip", "out3", {"index.html", ".htaccess"}, false},
      {"link.tar", "out4", {"link"}, false},  // a lone link to a folder is not unwrapped
      {"data.sql.GZ", "out5", {"data.sql"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    LoggedResult r = ExtractFile(manager(), id(), c.archive, c.dest);
    ASSERT_TRUE(r.ok()) << r.error->message();
    EXPECT_EQ(tree(c.dest), c.want);
    EXPECT_EQ(contains(r.log, "\n智能展开: site"), c.unwrapped) << r.log;
  }
  EXPECT_EQ(test::readFile(home() / "out1/index.html"), "hi");
  EXPECT_EQ(test::readFile(home() / "out5/data.sql"), "one\n");

  // Into an absolute destination holding a same-named file: the file is replaced.
  sh("mkdir -p out6 && printf old > out6/index.html");
  LoggedResult r = ExtractFile(manager(), id(), at("site.zip"), at("out6"));
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(test::readFile(home() / "out6/index.html"), "hi");
  EXPECT_EQ(tree("out6"), (std::set<std::string>{"index.html", ".htaccess"}));
}

// An empty destination stands for the login directory. The archive has two top entries, so nothing
// is unwrapped, and the last loop checks that the work folder is gone from the home.
TEST_F(ArchiveTest, ExtractIntoTheLoginDirectory) {
  sh("mkdir -p w/p && printf q > w/p/q.txt && printf r > w/r.txt && (cd w && tar -cf ../two.tar p r.txt)");
  LoggedResult r = ExtractFile(manager(), id(), "two.tar", "");
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(test::readFile(home() / "p/q.txt"), "q");
  EXPECT_EQ(test::readFile(home() / "r.txt"), "r");
  for (const auto& n : names("")) EXPECT_FALSE(n.starts_with(".tmp_extract_")) << n;
}

TEST_F(ArchiveTest, ExtractFailures) {
  // clash.tar carries a folder `keep`, and out/keep already exists with another file in it, so the
  // unpacked folder cannot simply take its place. empty.zip has zero bytes and bad.zip has bytes
  // that are no archive; the two get different messages.
  sh("printf 'not an archive' > backup.7z && : > empty.zip && printf 'garbage' > bad.zip && "
     "mkdir -p w/keep && printf k > w/keep/k && printf z > w/z && (cd w && tar -cf ../clash.tar keep z) && "
     "mkdir -p out/keep && printf other > out/keep/other");
  struct Case {
    const char* archive;
    const char* error;  // the start of the failure text
  };
  const Case cases[] = {
      {"backup.7z", "不支持的文件格式"},
      {"empty.zip", "压缩包为空(0 字节),可能是压缩未成功完成或文件已损坏,请重新压缩后再解压"},
      {"nope.zip", "压缩包不存在或无法访问: nope.zip"},
      {"bad.zip", "解压失败: "},
      {"clash.tar", "移动解压内容失败，文件保留在 out/.tmp_extract_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    LoggedResult r = ExtractFile(manager(), id(), c.archive, "out");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->message().starts_with(c.error)) << r.error->message();
  }
  // Only the failed move leaves its work folder, with the files in it.
  std::vector<std::string> work;
  for (const auto& n : names("out")) {
    if (n.starts_with(".tmp_extract_")) work.push_back(n);
  }
  // The cases share the destination `out`, so a single leftover folder means that the other
  // failures cleaned up after themselves.
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(test::readFile(home() / "out" / work[0] / "keep/k"), "k");
  EXPECT_EQ(test::readFile(home() / "out/keep/other"), "other");
  // Here the session error comes bare, while InstallDependencies and CompressFiles put the text of
  // the failed tool check before it.
  EXPECT_EQ(ExtractFile(manager(), "nope", "x.zip", "out").error->message(), "会话不存在");
}

TEST_F(ArchiveTest, CompressPacksTheNamedItemsFromTheArchivesFolder) {
  // The name mixes a single quote, two forms of command substitution and a newline. If some layer
  // passed it on without quoting, the shell would create a file called pwned, which is looked for
  // below.
  const std::string awkward = "it's $(touch pwned) `touch pwned`\nnl";
  sh("mkdir -p d/sub && printf a > d/a && printf b > d/sub/b && printf t > d/--checkpoint-action=exec=touch\\ pwned && "
     "printf r > d/-rf && printf w > d/" + ssh::shellQuoteSingle(awkward));
  struct Case {
    const char* format;
    const char* archive;
    Tools paths;
    const char* list;  // lists the archive's members, run in d
  };
  const std::string d = at("d");
  // Just the last component of a path matters: "/elsewhere/sub" does not exist, but its base "sub"
  // is found in d, the archive's folder. The tar and zip cases use names that would be taken for
  // options if they were passed as they are.
  const Case cases[] = {
      {"tar.gz", "out.tar.gz", {d + "/a", "/elsewhere/sub", d + "/" + awkward}, "tar -tzf out.tar.gz"},
      {"tar", "out.tar", {d + "/--checkpoint-action=exec=touch pwned", d + "/a"}, "tar -tf out.tar"},
      {"zip", "-rf.zip", {d + "/-rf", d + "/a"}, "unzip -Z1 ./-rf.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    LoggedResult r = CompressFiles(manager(), id(), c.paths, d + "/" + c.archive, c.format);
    ASSERT_TRUE(r.ok()) << r.error->message();
    auto members = test::linesOf(sh(std::string("cd d && ") + c.list));
    std::set<std::string> got(members.begin(), members.end());
    for (const auto& p : c.paths) {
      std::string base = posixBase(p);
      if (contains(base, "\n")) continue;  // tar lists it escaped; the round trip below checks it
      // Members may be listed with or without a leading "./", and folders end in a slash, so "sub"
      // is accepted as "./sub/" too.
      EXPECT_TRUE(got.contains("./" + base) || got.contains(base) || got.contains("./" + base + "/") ||
                  got.contains(base + "/"))
          << "missing " << base;
    }
  }
  // Looks in both places where an injected command could have run: the login directory and the
  // folder that was packed.
  EXPECT_FALSE(fs::exists(home() / "pwned"));
  EXPECT_FALSE(fs::exists(home() / "d/pwned"));
  // Only the archives and the items: no temporary names left behind.
  EXPECT_EQ(names("d"), (std::set<std::string>{"a", "sub", "--checkpoint-action=exec=touch pwned", "-rf", awkward,
                                                "out.tar.gz", "out.tar", "-rf.zip"}));

  // What went in comes out: the awkward name round-trips.
  LoggedResult back = ExtractFile(manager(), id(), d + "/out.tar.gz", at("back"));
  ASSERT_TRUE(back.ok()) << back.error->message();
  EXPECT_EQ(test::readFile(home() / "back" / awkward), "w");
  EXPECT_EQ(test::readFile(home() / "back/sub/b"), "b");
}

// Packing a missing item has to fail without touching the earlier archive, which is compared byte
// for byte, and without leaving a half-written file beside it.
TEST_F(ArchiveTest, FailedCompressKeepsTheArchiveThatWasThere) {
  sh("mkdir -p d && printf a > d/a && printf b > d/b && (cd d && tar -cf old.tar a && zip -q old.zip a)");
  const std::string oldTar = test::readFile(home() / "d/old.tar");
  const std::string oldZip = test::readFile(home() / "d/old.zip");
  for (const char* format : {"tar", "zip"}) {
    SCOPED_TRACE(format);
    std::string archive = at(std::string("d/old.") + format);
    LoggedResult r = CompressFiles(manager(), id(), {at("d/missing")}, archive, format);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(contains(r.error->message(), "命令执行失败")) << r.error->message();
  }
  EXPECT_EQ(test::readFile(home() / "d/old.tar"), oldTar);
  EXPECT_EQ(test::readFile(home() / "d/old.zip"), oldZip);
  EXPECT_EQ(names("d"), (std::set<std::string>{"a", "b", "old.tar", "old.zip"}));

  // A successful pack replaces the old archive rather than adding to it.
  LoggedResult r = CompressFiles(manager(), id(), {at("d/b")}, at("d/old.zip"), "zip");
  ASSERT_TRUE(r.ok()) << r.error->message();
  // zip adds to an archive that already exists. old.zip held a, so a listing of b alone shows that
  // a fresh archive took its place.
  EXPECT_EQ(sh("cd d && unzip -Z1 old.zip"), "b\n");
  // A folder of the archive's name is left alone.
  sh("mkdir -p d/box.tar");
  // Moving a file onto a folder with plain mv would put it inside and report success, so the call
  // has to fail and the folder has to stay empty.
  r = CompressFiles(manager(), id(), {at("d/a")}, at("d/box.tar"), "tar");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::is_empty(home() / "d/box.tar"));
  EXPECT_EQ(names("d"), (std::set<std::string>{"a", "b", "old.tar", "old.zip", "box.tar"}));
}

TEST_F(ArchiveTest, CompressRefusals) {
  struct Case {
    // Empty stands for the fixture's own session, so the first two cases fail because of their
    // arguments and not because of the session.
    const char* id;
    Tools paths;
    const char* format;
    const char* error;
  };
  const Case cases[] = {
      {"", {}, "zip", "未选择文件"},
      {"", {"/x/a"}, "rar", "不支持的压缩格式"},
      {"nope", {"/x/a"}, "zip", "检查远端工具失败: 会话不存在"},
  };
  for (const auto& c : cases) {
    std::string session = *c.id ? c.id : id();
    LoggedResult r = CompressFiles(manager(), session, c.paths, at("out.zip"), c.format);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error->message(), c.error);
  }
}

}  // namespace
}  // namespace keldaro::files

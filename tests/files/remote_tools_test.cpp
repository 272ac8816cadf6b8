#include "files/remote_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/connected_manager.h"
#include "support/files.h"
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
    const char* error;
  };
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

// A runner that answers from a script of canned replies and records what it was given.
struct FakeRunner {
  std::vector<Result<std::string>> replies;
  std::string partial;  // handed out with a time-out
  std::vector<std::string> scripts;
  std::vector<std::chrono::nanoseconds> limits;

  RemoteRunner runner() {
    return [this](const std::string& script, std::chrono::nanoseconds limit, std::string* partialOutput) {
      scripts.push_back(script);
      limits.push_back(limit);
      if (partialOutput) *partialOutput = partial;
      auto reply = replies.at(scripts.size() - 1);
      return reply;
    };
  }
};

TEST(CheckRemoteDependencies, ReadsOnlyWellFormedLinesAndNeedsEveryTool) {
  struct Case {
    const char* name;
    Result<std::string> reply;
    std::map<std::string, bool> want;
    const char* error;
  };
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
  FakeRunner fake{.replies = {fail("会话不存在", ErrorKind::NotFound)}};
  auto got = checkRemoteDependencies({"tar"}, fake.runner());
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_TRUE(got.error().is(ErrorKind::NotFound));
}

TEST(EnsureRemoteDependencies, TimedOutInstallReturnsThePartialOutput) {
  FakeRunner fake{.replies = {std::string("tar=0\n"), fail("命令执行超时(>3m0s): ", ErrorKind::Timeout)},
                  .partial = "Reading package lists..."};
  LoggedResult r = ensureRemoteDependencies({"tar"}, fake.runner());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.log, "Reading package lists...");
  EXPECT_TRUE(r.error->message().starts_with("缺少工具 tar，自动补装失败: 命令执行超时")) << r.error->message();
  EXPECT_TRUE(r.error->is(ErrorKind::Timeout));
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
  fs::path callLog() const { return bin() / "calls.log"; }

  void script(const std::string& name, const std::string& body) {
    fs::path p = bin() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms(0755));
  }
  // A package manager that installs every tool name among its arguments, or none.
  void packageManager(const std::string& name, bool installs = true) {
    std::string body = "printf '%s\\n' \"" + name + " $*\" >> '" + callLog().string() + "'\n";
    if (installs) {
      body += "for a; do case \"$a\" in tar|zip|gzip|unzip|screen) printf '#!/bin/sh\\n' > '" + bin().string() +
              "'/\"$a\"; /bin/chmod 755 '" + bin().string() + "'/\"$a\";; esac; done";
    }
    script(name, body);
  }
  void link(const std::string& name, const std::string& target) { fs::create_symlink(target, bin() / name); }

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
    for (const auto& e : fs::directory_iterator(bin())) fs::remove(e.path());
    if (c.root) {
      script("id", "echo 0");
    } else {
      link("id", "/usr/bin/id");  // the fixture's account is not root
    }
    if (std::string(c.sudo) == "ok") {
      script("sudo", "printf '%s\\n' \"sudo $*\" >> '" + callLog().string() +
                         "'\n[ \"$1\" = -n ] || exit 9\nshift\nexec \"$@\"");
    } else if (std::string(c.sudo) == "password") {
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
      EXPECT_EQ(r.log, "");
    } else {
      ASSERT_TRUE(r.ok()) << r.error->message();
      EXPECT_EQ(r.log, c.wantLog);
    }
  }
}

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

}  // namespace
}  // namespace keldaro::files

#include "files/paste.h"

#include <string>

#include <gtest/gtest.h>

namespace keldaro::files {
namespace {

using namespace std::string_literals;

const std::string kRefused = "无效的粘贴路径或操作: ";

TEST(PastePath, MakesPathsAbsoluteAndCleanOrRefusesThem) {
  struct Case {
    std::string path;
    std::string home;
    std::string want;    // the path, when accepted
    std::string reason;  // the refusal's reason, else ""
  };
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
      EXPECT_TRUE(IsInvalidPaste(r.error()));
    }
  }
}

TEST(PastePaths, TestsTheActionThenTheSourceThenTheDestinationThenEquality) {
  struct Case {
    const char* action;
    std::string source;
    std::string destination;
    std::string reason;
  };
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
  EXPECT_FALSE(IsPasteTargetExists(Error("sftp: rename: exists", ErrorKind::TargetExists)));
}

}  // namespace
}  // namespace keldaro::files

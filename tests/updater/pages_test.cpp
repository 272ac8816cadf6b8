// The texts the program puts into its pages: each reaches the page as text, never as markup or
// script.
#include "pages.h"

#include <gtest/gtest.h>

#include "utils/base64.h"

namespace keldaro::updater {
namespace {

// Checks the escaping between the program's texts and its web pages. Script literals are compared
// whole, so a change of quoting style fails too. The error page is searched for its escaped
// pieces, and the progress page is taken out of its data URL again and compared with the original.
TEST(UpdaterPages, StepTextsBecomeScriptStringsThatHoldThemLiterally) {
  struct Case {
    const char* text;
    const char* literal;
  } cases[] = {
      {"正在写入新文件...", "'正在写入新文件...'"},
      {"it's", R"('it\'s')"},
      {R"(say "hi")", R"('say \"hi\"')"},
      {R"(C:\new\Keldaro)", R"('C:\\new\\Keldaro')"},
      {"line\nbreak\r", R"('line\nbreak\r')"},
      {"</script><b>", "'</script><b>'"},  // run by the engine directly, never inside markup
      {"\x01", R"('\x01')"},
      {"a\u2028b", R"('a\u2028b')"},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptString(c.text), c.literal) << c.text;
  // The three texts go through the same quoting as above, while the percent is passed as a bare
  // number.
  EXPECT_EQ(setProgressCall("❌", "更新失败", "同步新版本失败: open '/x'", 0),
            R"(setProgress('❌', '更新失败', '同步新版本失败: open \'/x\'', 0))");
}

TEST(UpdaterPages, ErrorPageShowsTitleAndMessageAsText) {
  std::string page = errorHTML("<b>缺少</b>", "用法: a & \"b\" 'c' <script>alert(1)</script>");
  EXPECT_NE(page.find("&lt;b&gt;缺少&lt;/b&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("用法: a &amp; &#34;b&#34; &#39;c&#39; &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << page;
  // No opening script tag may appear at all, so the error page has to do without script of its
  // own.
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  EXPECT_NE(page.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(page.find("#ff6b6b"), std::string::npos);
}

TEST(UpdaterPages, PagesTravelAsBase64DataUrls) {
  const std::string prefix = "data:text/html;base64,";
  std::string url = dataUrl(progressPage());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // substr below relies on it.
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  auto decoded = utils::decodeBase64(url.substr(prefix.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, progressPage());
  for (const char* id : {"id=\"icon\"", "id=\"title\"", "id=\"desc\"", "id=\"bar\"", "id=\"percent\"", "window.doUpdate()"}) {
    EXPECT_NE(progressPage().find(id), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace keldaro::updater

/*
 * Checks that pages, style sheets and srcset values come out with their addresses pointing at the
 * proxy, and that the runtime scripts are put in the right place. Expected texts are built with
 * proxyURL and htmlAttrEscape themselves, so these tests pin down which addresses are rewritten
 * and how they are quoted, while the format of a proxy address is left to its own test. Whole-page
 * cases go through rewrittenBody, which first cuts the injected scripts out.
 */
#include "browser/rewrite.h"

#include <gtest/gtest.h>

#include "browser/runtime_script.h"

namespace keldaro::browser {
namespace {

const ProxyContext kCtx{"http://127.0.0.1:8080", "sess-1", "ptok"};
constexpr std::string_view kPage = "https://shop.example.com/catalog/list.html";

std::string page(std::string_view address) { return proxyURL(kCtx, ProxyKind::Page, address); }
std::string res(std::string_view address) { return proxyURL(kCtx, ProxyKind::Resource, address); }
// As written into a double-quoted attribute.
std::string pageAttr(std::string_view a) { return htmlAttrEscape(page(a)); }
// A proxy address joins its keys with ampersands, which must be written as &amp; inside an
// attribute. Text in a style element has no character references, so expectations there use res()
// without the escaping.
std::string resAttr(std::string_view a) { return htmlAttrEscape(res(a)); }

// The rewritten page without the runtime that every page gets, which its own tests cover.
std::string rewrittenBody(std::string_view html) {
  std::string out = rewritePage(html, kPage, kCtx);
  // The config script and the runtime must stand next to each other in this order, or the search
  // below finds nothing.
  std::string runtime = pageConfigScript(kPage, kCtx) + std::string(runtimeScript());
  size_t at = out.find(runtime);
  EXPECT_NE(at, std::string::npos) << "runtime not injected";
  // The guard is needed because erase throws when its position is npos. Without a match the whole
  // output is returned, so the comparison still shows what was produced.
  if (at != std::string::npos) out.erase(at, runtime.size());
  return out;
}

struct PageCase {
  // Becomes part of the googletest name, so it may hold only letters, digits and underscores and
  // must be unique in the suite.
  const char* name;
  std::string html;
  std::string want;
};

class RewritePage : public testing::TestWithParam<PageCase> {};

TEST_P(RewritePage, RewritesTheMarkup) { EXPECT_EQ(rewrittenBody(GetParam().html), GetParam().want); }

// Removed attributes differ in the blank before them. A dropped target leaves its blank, hence the
// two spaces in "<a  href=", while integrity, crossorigin and nonce take theirs along. The base
// tag is removed and also ignored: item.html resolves under shop.example.com/catalog/, not under
// cdn.other.net. Addresses are decoded before they are resolved and escaped again afterwards, so
// "&amp;b=&#x2F;c" is requested as "&b=/c". Of two src attributes only the first is rewritten,
// which is also the one a browser uses.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewritePage,
    testing::Values(
        PageCase{"BaseTagGoesAndLinksResolveAgainstThePage",
                 R"(<head><base href="https://cdn.other.net/"></head><a href="item.html">x</a>)",
                 "<head></head><a href=\"" + pageAttr("https://shop.example.com/catalog/item.html") +
                     "\">x</a>"},
        PageCase{"SingleQuotedRootRelativeLinkKeepsItsQuotesAndLosesTarget",
                 R"(<a target="_blank" href='/about'>a</a>)",
                 "<a  href='" + pageAttr("https://shop.example.com/about") + "'>a</a>"},
        PageCase{"UnquotedSrcIsLeftToTheRuntime", "<img src=/logo.png alt=x>",
                 "<img src=/logo.png alt=x>"},
        PageCase{"SrcsetGetsOneProxyPerCandidate",
                 R"(<img srcset="a.png 1x, /b.png 2x">)",
                 "<img srcset=\"" + resAttr("https://shop.example.com/catalog/a.png") + " 1x, " +
                     resAttr("https://shop.example.com/b.png") + " 2x\">"},
        PageCase{"StyleAttributeIsProxiedOnlyOnce",
                 R"(<div style="background:url(/bg.jpg) no-repeat">)",
                 "<div style=\"background:url(" + resAttr("https://shop.example.com/bg.jpg") +
                     ") no-repeat\">"},
        PageCase{"NonWebLinksStay",
                 R"x(<a href="mailto:x@y.z">m</a><a href="javascript:void(0)">j</a><a href="#top">t</a><a href="ftp://f.example.com/a">f</a>)x",
                 R"x(<a href="mailto:x@y.z">m</a><a href="javascript:void(0)">j</a><a href="#top">t</a><a href="ftp://f.example.com/a">f</a>)x"},
        PageCase{"PolicyRefreshAndIntegrityGo",
                 "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">"
                 "<META HTTP-EQUIV=refresh CONTENT=\"0;url=/next\">"
                 "<script src=\"https://cdn.example.net/x.js\" integrity=\"sha384-abc\" "
                 "crossorigin=\"anonymous\" nonce=r4nd></script>",
                 "<script src=\"" + resAttr("https://cdn.example.net/x.js") + "\"></script>"},
        PageCase{"EachElementKindGetsItsRoute",
                 R"(<link rel="stylesheet" href="s.css"><iframe src="/embed"></iframe><form method="post" action="/buy"></form><video poster="p.jpg" src="v.mp4"></video><input type="image" src="go.png"><div data-src="/lazy.jpg"></div>)",
                 "<link rel=\"stylesheet\" href=\"" + resAttr("https://shop.example.com/catalog/s.css") +
                     "\"><iframe src=\"" + pageAttr("https://shop.example.com/embed") +
                     "\"></iframe><form method=\"post\" action=\"" +
                     pageAttr("https://shop.example.com/buy") + "\"></form><video poster=\"" +
                     resAttr("https://shop.example.com/catalog/p.jpg") + "\" src=\"" +
                     resAttr("https://shop.example.com/catalog/v.mp4") + "\"></video><input type=\"image\" src=\"" +
                     resAttr("https://shop.example.com/catalog/go.png") + "\"><div data-src=\"" +
                     resAttr("https://shop.example.com/lazy.jpg") + "\"></div>"},
        PageCase{"UpperCaseTagsAndLineBreaksInsideTheTag",
                 "<A\nCLASS=\"n\"\nHREF=\"/x\">x</A>",
                 "<A\nCLASS=\"n\"\nHREF=\"" + pageAttr("https://shop.example.com/x") + "\">x</A>"},
        PageCase{"CharacterReferencesAreDecodedBeforeTheFetch",
                 R"(<a href="/s?a=1&amp;b=&#x2F;c">s</a>)",
                 "<a href=\"" + pageAttr("https://shop.example.com/s?a=1&b=/c") + "\">s</a>"},
        PageCase{"ApostropheInsideADoubleQuotedAddress",
                 R"(<a href="/wiki/O'Brien">o</a>)",
                 "<a href=\"" + pageAttr("https://shop.example.com/wiki/O'Brien") + "\">o</a>"},
        PageCase{"AlreadyProxiedAddressIsNotProxiedAgain",
                 "<a href=\"" + pageAttr("https://a.org/") + "\">p</a>",
                 "<a href=\"" + pageAttr("https://a.org/") + "\">p</a>"},
        PageCase{"StyleElementAndImportsAnywhere",
                 "<style>@import \"base.css\";@import url(/print.css);"
                 ".a{background:url( 'img/a.png' )}.b{background:url(data:image/png;base64,AA)}</style>",
                 "<style>@import \"" + res("https://shop.example.com/catalog/base.css") +
                     "\";@import url(" + res("https://shop.example.com/print.css") +
                     ");.a{background:url('" + res("https://shop.example.com/catalog/img/a.png") +
                     "')}.b{background:url(data:image/png;base64,AA)}</style>"},
        PageCase{"DecodedQuoteInASingleQuotedStyleCannotEndTheAttribute",
                 R"(<p style='font-family:&#39;x&#39;;background:url(/b.png)'>)",
                 "<p style='font-family:&#39;x&#39;;background:url(" +
                     resAttr("https://shop.example.com/b.png") + ")'>"},
        PageCase{"OnlyTheFirstMatchingAttributeOfATagPerPattern",
                 R"(<img src="/one.png" data-x="1" src="/two.png">)",
                 "<img src=\"" + resAttr("https://shop.example.com/one.png") +
                     "\" data-x=\"1\" src=\"/two.png\">"},
        PageCase{"ScriptTextKeepsItsCssLikeStrings",
                 R"x(<script>el.style.backgroundImage = "url(" + src + ")";</script><style>a{b:url(x.png)}</style>)x",
                 R"x(<script>el.style.backgroundImage = "url(" + src + ")";</script><style>a{b:url()x" +
                     res("https://shop.example.com/catalog/x.png") + ")}</style>"},
        PageCase{"LookalikeAttributeNamesAreNotLinks",
                 R"(<a data-href="/x" title="see /y">t</a><abbr href="/z">z</abbr>)",
                 R"(<a data-href="/x" title="see /y">t</a><abbr href="/z">z</abbr>)"}),
    [](const testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

TEST(RewritePage, WholeRealWorldPage) {
  // The base tag names the page's own directory, so fonts/a.woff2 gives the same address with or
  // without it. The image address starts with two slashes and takes https from the page.
  const std::string html =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv='Content-Security-Policy' content=\"script-src 'nonce-x'\">\n"
      "<base href=\"/catalog/\" target=\"_self\">\n"
      "<link rel=\"preload\" href=\"fonts/a.woff2\" as=\"font\" crossorigin>\n"
      "<title>商品列表</title>\n</head>\n<body>\n"
      "<a class=\"nav\" href=\"../index.html\" target=\"_top\">首页</a>\n"
      "<img src=\"//img.example.com/p/1.jpg?w=200&amp;h=200\" alt=\"\">\n"
      "</body>\n</html>\n";
  // Removing the policy and base tags leaves their line breaks, which is why three stand in a row
  // after the charset. The link keeps the blank that stood before its target.
  const std::string want =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>" + pageConfigScript(kPage, kCtx) +
      std::string(runtimeScript()) + "\n<meta charset=\"utf-8\">\n\n\n"
      "<link rel=\"preload\" href=\"" + resAttr("https://shop.example.com/catalog/fonts/a.woff2") +
      "\" as=\"font\" crossorigin>\n"  // only valued attributes are removed
      "<title>商品列表</title>\n</head>\n<body>\n"
      "<a class=\"nav\" href=\"" + pageAttr("https://shop.example.com/index.html") + "\" >首页</a>\n"
      "<img src=\"" + resAttr("https://img.example.com/p/1.jpg?w=200&h=200") + "\" alt=\"\">\n"
      "</body>\n</html>\n";
  // Compared as a flag: a mismatch would otherwise print the whole runtime twice.
  std::string got = rewritePage(html, kPage, kCtx);
  // The message prints the page with the runtime cut out, so a failure stays readable.
  EXPECT_TRUE(got == want) << rewrittenBody(html);
}

TEST(RewritePage, StrayNonUtf8BytesDoNotStopThePasses) {
  // 0xff and 0xfe never occur in UTF-8, and 0xe4 0xb8 is a three-byte character missing its last
  // byte. Both must come out byte for byte, and the link between them must still be rewritten.
  std::string html = "<p>\xff\xfe</p><a href=\"/x\">\xe4\xb8</a>";
  EXPECT_EQ(rewrittenBody(html),
            "<p>\xff\xfe</p><a href=\"" + pageAttr("https://shop.example.com/x") + "\">\xe4\xb8</a>");
}

TEST(RewriteSrcset, CandidatesKeepDescriptorsAndUnresolvableOnesStay) {
  // Candidates are split at commas, but not at one inside a data address or inside parentheses.
  // Empty candidates are dropped and the rest joined with a comma and one space, so "a.png,, b.png
  // 2x" keeps two and " , ," becomes empty. The white space before a descriptor is reduced to one
  // blank, as the tab before 800w shows. An address that already points at the proxy is not
  // wrapped a second time.
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"a.jpg 480w,  b.jpg\t800w", res("https://shop.example.com/catalog/a.jpg") + " 480w, " +
                                       res("https://shop.example.com/catalog/b.jpg") + " 800w"},
      {"/one.png", res("https://shop.example.com/one.png")},
      // Lazy-load placeholders: the comma inside the data address does not split it.
      {"data:image/gif;base64,R0lGOD 1x, /x.png 2x",
       "data:image/gif;base64,R0lGOD 1x, " + res("https://shop.example.com/x.png") + " 2x"},
      {"a.png,, b.png 2x", res("https://shop.example.com/catalog/a.png") + ", " +
                             res("https://shop.example.com/catalog/b.png") + " 2x"},
      {"/i.png (max-width: 600px, x) 1x", res("https://shop.example.com/i.png") + " (max-width: 600px, x) 1x"},
      {" , ,", ""},
      {"", ""},
      {res("https://a.org/i.png") + " 2x", res("https://a.org/i.png") + " 2x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(rewriteSrcset(c.value, kPage, kCtx), c.want);
  }
}

TEST(RewriteCSS, ReferencesResolveAgainstTheSheetsOwnAddress) {
  // Lies on another host than kPage, so resolving against the page by mistake would show:
  // ../img/x.png leaves /css/ and becomes /img/x.png on static.example.net.
  constexpr std::string_view kSheet = "https://static.example.net/css/site.css";
  // A rewritten reference is normalized to lower-case url( without inner blanks, but keeps its
  // kind of quotes, or none. What follows an import, such as "screen", stays. A fragment or an
  // empty url() does not resolve and is left as written.
  struct Case {
    const char* css;
    std::string want;
  } cases[] = {
      {"a{b:url(../img/x.png)}", "a{b:url(" + res("https://static.example.net/img/x.png") + ")}"},
      {"a{b:URL( \"f.woff2\" )}", "a{b:url(\"" + res("https://static.example.net/css/f.woff2") + "\")}"},
      {"@import 'more.css' screen;", "@import '" + res("https://static.example.net/css/more.css") + "' screen;"},
      {"a{b:url(#svgfilter)}", "a{b:url(#svgfilter)}"},
      {"a{b:url()}", "a{b:url()}"},
      {"no references", "no references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.css);
    EXPECT_EQ(rewriteCSS(c.css, kSheet, kCtx), c.want);
  }
}

TEST(HtmlAttrEscape, EscapesAmpersandFirstAndKeepsSingleQuotes) {
  // The ampersand has to be replaced before the others, or the one in a fresh &quot; would be
  // escaped again into &amp;quot;. The function does not recognize text that is already escaped:
  // &amp; becomes &amp;amp;, so it must be applied exactly once.
  EXPECT_EQ(htmlAttrEscape(R"(a&b "c" <d> 'e' &amp;)"),
            "a&amp;b &quot;c&quot; &lt;d&gt; 'e' &amp;amp;");
}

TEST(InjectRuntime, GoesAfterHeadElseHtmlElseAtTheStart) {
  // Built from the same two functions as in rewrittenBody, so edits to the runtime do not touch
  // this test.
  const std::string scripts = pageConfigScript(kPage, kCtx) + std::string(runtimeScript());
  // The input is before and after joined together, and the scripts are expected exactly at the
  // seam. An empty before means that they open the output.
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {"<!doctype html><html lang=en><HEAD data-x=\"1\">", "<title>t</title></head>"},
      {"<html><header>", "h</header><head></head>"},  // "<head" begins the header tag too
      {"<html class=\"a\">", "<body>b</body></html>"},
      {"", "<p>fragment</p>"},
      {"", "<html"},  // a tag that never ends is no injection point
  };
  for (const auto& c : cases) {
    std::string html = std::string(c.before) + c.after;
    SCOPED_TRACE(html);
    // Compared as a flag: a mismatch would otherwise print the whole runtime twice.
    EXPECT_TRUE(injectRuntime(html, kPage, kCtx) == std::string(c.before) + scripts + c.after);
  }
}

TEST(PageConfig, CarriesTheProxyTokenAsScriptStringsThatCannotCloseTheElement) {
  // The base is the proxy's address plus the API path, without a route, and the page address is
  // stored as given, not in proxied form.
  EXPECT_EQ(pageConfigScript("https://a.org/", kCtx),
            R"(<script>window.__KELD_CFG__={base:"http://127.0.0.1:8080/api/v1/browser",sid:"sess-1",token:"ptok",page:"https://a.org/"};</script>)");
  // An empty token is still written as token:"" here, unlike in a proxy address, where the key
  // disappears.
  ProxyContext odd{"http://h", "s\"1\\", ""};
  std::string cfg = pageConfigScript("https://a.org/</script><script>alert(1)//\xe2\x80\xa8", odd);
  EXPECT_EQ(cfg,
            R"(<script>window.__KELD_CFG__={base:"http://h/api/v1/browser",sid:"s\"1\\",token:"",page:"https://a.org/\u003c/script\u003e\u003cscript\u003ealert(1)//\u2028"};</script>)");
}

}  // namespace
}  // namespace keldaro::browser

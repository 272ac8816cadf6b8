/*
 * Tests the steps on either side of a fetch as plain functions on strings: checking the address
 * and choosing the headers to send, then splitting the output, reading its headers, decoding the
 * text and building an error page. Most tests walk a table of inputs and expected results. The
 * helpers b64 and output build what the remote shell line would print, so parseFetchOutput can be
 * given failures that are hard to cause with a real curl.
 */
#include <string>

#include <gtest/gtest.h>

#include "browser/decode.h"
#include "browser/error_page.h"
#include "browser/fetch.h"
#include "browser/headers.h"

namespace keldaro::browser {
namespace {

// A separate encoder, so that the decoder under test is not checked against itself.
std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits and read back as four groups of six. The casts matter
    // for bytes from 0x80 up: a negative char would set bits above the 24 and push the first index
    // past the alphabet.
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    // A last group of two bytes ends in one '=', a group of one byte in two: "hi" gives "aGk=" and
    // "a" gives "YQ==".
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The pieces are joined in the order body, headers, address, exit code, which is not the order of
// the parameters. The exit code is the one piece that is not base64, and it ends with a newline.
std::string output(std::string_view url, std::string_view headers, std::string_view body, std::string_view curlExit) {
  std::string sep(kFetchSeparator);
  return b64(body) + sep + b64(headers) + sep + b64(url) + sep + std::string(curlExit) + "\n";
}

TEST(ValidateTargetURL, AcceptsHttpAndRefusesTheRestWithItsMessage) {
  struct Case {
    // An empty error marks an address that must be accepted. Outer spaces are trimmed and the
    // scheme is put in lower case, but the host keeps its spelling. A leading hyphen counts as an
    // illegal character, since curl would take such an argument for an option.
    std::string input, error, normalised;
  } cases[] = {
      {"  https://example.com/a?b=1#c ", "", "https://example.com/a?b=1#c"},
      {"HTTP://Example.com:8080", "", "http://Example.com:8080"},
      {"http://[::1]:80/x", "", "http://[::1]:80/x"},
      {"", "URL 不能为空", ""},
      {"   ", "URL 不能为空", ""},
      {"ftp://example.com/", "仅支持 http/https 协议", ""},
      {"example.com/a", "仅支持 http/https 协议", ""},
      {"http:///path", "URL 缺少主机名", ""},
      {"http:example.com", "URL 缺少主机名", ""},
      {"http://exa mple.com/", "URL 含有非法字符", ""},
      {"http://例子.cn/", "URL 含有非法字符", ""},
      {"-K/etc/passwd", "URL 含有非法字符", ""},
      {"-http://example.com", "URL 含有非法字符", ""},
      {"http://example.com:8x/", "URL 解析失败: invalid port \":8x\" after host", ""},
      {"://example.com", "URL 解析失败: missing protocol scheme", ""},
  };
  for (const auto& c : cases) {
    auto url = validateTargetURL(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(url) << c.input << ": " << url.error().message();
      EXPECT_EQ(url->text(), c.normalised) << c.input;
    } else {
      ASSERT_FALSE(url) << c.input;
      EXPECT_EQ(url.error().message(), c.error) << c.input;
      // The messages differ, but every refusal is of the same kind.
      EXPECT_TRUE(url.error().is(ErrorKind::InvalidArgument)) << c.input;
    }
  }
}

TEST(RefererOrigin, SchemeHostAndPortOnly) {
  struct Case {
    // User name, password, path, query and fragment are dropped and the port stays. The closing
    // slash is there even when the address has no path.
    const char *url, *origin;
  } cases[] = {{"HTTPS://user:pw@Example.com:8443/a/b?c#d", "https://Example.com:8443/"},
               {"http://h", "http://h/"},
               {"http://[::1]:81?x", "http://[::1]:81/"}};
  for (const auto& c : cases) {
    auto url = validateTargetURL(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(refererOrigin(*url), c.origin) << c.url;
  }
}

TEST(SanitizeID, KeepsAsciiLettersAndDigitsOnly) {
  EXPECT_EQ(sanitizeID("ssh_3"), "ssh3");
  // When no character is left the name becomes "default", so the result is not empty.
  EXPECT_EQ(sanitizeID("_-./"), "default");
  EXPECT_EQ(sanitizeID("é1"), "1");
  // Longer names are cut to 40 characters.
  EXPECT_EQ(sanitizeID(std::string(50, 'a')), std::string(40, 'a'));
}

TEST(DecodeB64, MalformedTextGivesNothing) {
  struct Case {
    // Malformed text and empty text both give an empty result, so a caller cannot tell them apart
    // from it. Whitespace around the text is ignored, but padding may stand only at the very end
    // and must be present.
    std::string input, bytes;
  } cases[] = {
      {" aGVsbG8= \n", "hello"}, {"aGk=", "hi"}, {"YQ==", "a"}, {"", ""},
      {"aGVsbG8", ""},  // no padding
      {"aG=sbG8=", ""}, {"aGVs*G8=", ""}, {"YQ==YQ==", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeB64(c.input), c.bytes) << c.input;
}

TEST(ParseHeaderBlock, LastBlockWinsAndNamesAreCanonical) {
  // Three blocks, as after a redirect and an interim 100 response. Location and a=1 from the first
  // must not show up in the result.
  auto block = parseHeaderBlock(
      "HTTP/1.1 301 Moved\r\nLocation: /b\r\nset-cookie: a=1\r\n\r\n"
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/2 200\r\ncontent-TYPE:  text/html; charset=gbk \r\nSet-Cookie: b=2\r\nset-cookie: c=3\r\n"
      "no colon here\r\n:leading colon\r\nX-Empty:\r\n\r\n");
  EXPECT_EQ(block.status, 200);
  // Both spellings of Set-Cookie end under one name with their values in order. The lines without
  // a name or a colon are skipped, while X-Empty stays with one empty value.
  HeaderMap want = {{"Content-Type", {"text/html; charset=gbk"}}, {"Set-Cookie", {"b=2", "c=3"}}, {"X-Empty", {""}}};
  EXPECT_EQ(block.header, want);
}

TEST(ParseHeaderBlock, StatusEdgeCases) {
  // In the third case one header remains of A and B, not two. In the last, the value is one byte
  // over 1 MiB: parsing stops there, so neither A nor B is kept, but the status already read is.
  struct Case {
    std::string input;
    int status;
    size_t headers;
  } cases[] = {
      {"", 0, 0},
      {"Server: x\n", 0, 1},                                   // headers before any status line
      {"HTTP/1.1 302 Found\nA: 1\nHTTP/1.1 abc\nB: 2\n", 302, 1},  // non-numeric code keeps the old one
      {"HTTP/\nA: 1\n", 0, 1},
      {"HTTP/1.1 200 OK\nA: " + std::string((1 << 20) + 1, 'x') + "\nB: 2\n", 200, 0},  // overlong line ends it
  };
  for (const auto& c : cases) {
    auto block = parseHeaderBlock(c.input);
    // Cut to 40 characters so that a failure does not print the overlong line.
    EXPECT_EQ(block.status, c.status) << c.input.substr(0, 40);
    EXPECT_EQ(block.header.size(), c.headers) << c.input.substr(0, 40);
  }
}

TEST(ForwardHeaders, OnlyTheListedOnesAndTheReferer) {
  std::map<std::string, std::string> request = {{"Accept", "text/html"}, {"Accept-Language", ""},
                                                {"Range", "bytes=0-9"}, {"Cookie", "sid=1"},
                                                {"Authorization", "Bearer t"}, {"User-Agent", "ua"}};
  // An absent header reads as an empty string, so absent and empty are treated alike:
  // Accept-Language is left out below.
  auto lookup = [&](std::string_view name) {
    auto it = request.find(std::string(name));
    return it == request.end() ? std::string() : it->second;
  };
  std::map<std::string, std::string> want = {{"Accept", "text/html"}, {"Range", "bytes=0-9"}, {"Referer", "http://h/"}};
  EXPECT_EQ(pickForwardHeaders(lookup, "http://h/"), want);
  want.erase("Referer");
  // Without a referer the entry is missing altogether, not present with an empty value.
  EXPECT_EQ(pickForwardHeaders(lookup, ""), want);
}

TEST(ResponseHeaders, KeptHeadersSkipTheDroppedOnesAndKeepEveryValue) {
  HeaderMap header = {{"Set-Cookie", {"a=1"}}, {"X-Frame-Options", {"DENY"}}, {"Link", {"<a>", "<b>"}},
                      {"Content-Range", {"bytes 0-9/100"}}, {"Content-Security-Policy", {"default-src 'none'"}}};
  // One pair for each value, not a joined list. Link was listed before Content-Range above but
  // follows it here: the result is in name order.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Range", "bytes 0-9/100"}, {"Link", "<a>"}, {"Link", "<b>"}};
  EXPECT_EQ(keptResponseHeaders(header), want);
}

TEST(CanonicalHeaderName, LeavesInvalidNamesAlone) {
  EXPECT_EQ(canonicalHeaderName("x-frame-options"), "X-Frame-Options");
  EXPECT_EQ(canonicalHeaderName("WWW-AUTHENTICATE"), "Www-Authenticate");
  EXPECT_EQ(canonicalHeaderName("bad name"), "bad name");
}

TEST(ResponseHeaders, DroppedSetAndContentTypes) {
  // The mixed spellings show that the lookup ignores case. Content-Length has to go because curl
  // unpacks compressed bodies, after which the announced length no longer fits.
  for (const char* name : {"Set-Cookie", "content-security-policy", "X-Frame-Options", "NEL", "Content-Length"}) {
    EXPECT_TRUE(isDroppedResponseHeader(name)) << name;
  }
  for (const char* name : {"Cache-Control", "Content-Type", "Content-Range", "Location"}) {
    EXPECT_FALSE(isDroppedResponseHeader(name)) << name;
  }
  EXPECT_TRUE(isHTMLContentType("Text/HTML; charset=utf-8"));
  EXPECT_TRUE(isHTMLContentType("application/xhtml+xml"));
  EXPECT_FALSE(isHTMLContentType("text/plain"));
  // The last extension decides, in either case: /a.css.map counts as map, which is unknown, and
  // not as css.
  struct Case {
    const char *path, *type;
  } cases[] = {{"/a/B.CSS", "text/css"},   {"/x.mjs", "application/javascript"}, {"/f.woff2", "font/woff2"},
               {"/f.woff", "font/woff"},   {"/p.JPEG", "image/jpeg"},            {"/", "application/octet-stream"},
               {"/a.css.map", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(guessContentType(c.path), c.type) << c.path;
}

TEST(ParseFetchOutput, ResponsesAndFailures) {
  std::string headers = "HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
  // Failing cases leave out the last three fields, which are not compared for them. An empty body
  // alone is no failure, as the 204 shows; without headers, exit codes 7 and 127 share one
  // message. One byte over the cap with exit code 23 is reported as too large, not as incomplete.
  // Without a final address the requested one is returned.
  struct Case {
    std::string name, output, error;
    int status = 0;
    std::string body, finalURL;
  } cases[] = {
      {"redirected", output("http://h/b", headers, "<p>hi</p>", "0"), "", 200, "<p>hi</p>", "http://h/b"},
      {"no final address", output("", headers, "x", "0"), "", 200, "x", "http://h/a"},
      {"status without body", output("", "HTTP/1.1 204 No Content\r\n\r\n", "", "0"), "", 204, "", "http://h/a"},
      {"no curl", output("", "", "", "127"), "目标站点无响应(超时, 或远程主机无法出网)"},
      {"refused", output("http://h/a", "", "", "7"), "目标站点无响应(超时, 或远程主机无法出网)"},
      {"timed out mid-body", output("http://h/a", headers, "<p>half", "28"), "目标站点响应不完整(curl 退出码 28)"},
      {"announced too large", output("http://h/a", headers, "", "63"), "目标站点响应过大(超过 32 MB)"},
      {"cut at the cap", output("http://h/a", headers, std::string(kMaxResponseBody + 1, 'x'), "23"),
       "目标站点响应过大(超过 32 MB)"},
      {"three pieces", b64("u") + std::string(kFetchSeparator) + b64("h") + std::string(kFetchSeparator) + b64("b"),
       "远程响应格式异常(远程主机可能缺少 curl 或 base64 命令)"},
      {"empty", "", "远程响应格式异常(远程主机可能缺少 curl 或 base64 命令)"},
      {"exit not a number", output("", headers, "x", "zz"), "远程响应格式异常(远程主机可能缺少 curl 或 base64 命令)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseFetchOutput(c.output, "http://h/a");
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      // A failed result holds no response, so the checks below must not run.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->finalURL, c.finalURL);
  }
}

TEST(DecodeToUTF8, GbkLabelsAreDecodedOthersPassThrough) {
  const std::string gbk = "\xC4\xE3\xBA\xC3";  // 你好
  const std::string latin1 = "caf\xE9";
  // A label in the header wins over one in the page, and a meta tag is looked for only in the
  // first 4096 bytes. Bytes that do not decode become U+FFFD and the text after them survives. The
  // literal "\xFF" "a" is split because the escape would otherwise take the a as another hex
  // digit.
  struct Case {
    std::string name, body, contentType, text;
  } cases[] = {
      {"header gbk", gbk, "text/html; charset=GBK", "你好"},
      {"header gb2312 quoted", gbk, "text/html; charset=\"gb2312\"", "你好"},
      {"meta gb18030", "<meta charset=gb18030>" + gbk, "text/html", "<meta charset=gb18030>你好"},
      {"meta beyond 4096 bytes", std::string(4096, ' ') + "<meta charset=gbk>" + gbk, "",
       std::string(4096, ' ') + "<meta charset=gbk>" + gbk},
      {"header wins over meta", "<meta charset=gbk>" + latin1, "text/html; charset=iso-8859-1",
       "<meta charset=gbk>" + latin1},
      {"no label", gbk, "text/html", gbk},
      {"bad byte", "\xC4\xE3\xFF" "a", "text/html; charset=gbk", "你\xEF\xBF\xBD" "a"},
      {"cut off at the end", "a\xC4", "text/html; charset=gbk", "a\xEF\xBF\xBD"},
      {"four-byte sequence", "\x81\x30\x81\x30", "charset=gb18030", "\xC2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeToUTF8(c.body, c.contentType), c.text);
  }
}

TEST(ExtractTitle, FirstTitleTrimmed) {
  EXPECT_EQ(extractTitle("<html><TITLE lang=zh>\n  你好 世界 \n</TITLE><title>2</title>"), "你好 世界");
  // Only the ends are trimmed; a line break inside the title stays.
  EXPECT_EQ(extractTitle("<title>a\nb</title>"), "a\nb");
  EXPECT_EQ(extractTitle("<title>open"), "");
  EXPECT_EQ(extractTitle(""), "");
}

TEST(ErrorPage, MessageIsEscaped) {
  // Quotes are left as they are, so the result suits element text, not attribute values.
  EXPECT_EQ(htmlTextEscape("<a href=\"x\">&'"), "&lt;a href=\"x\"&gt;&amp;'");
  std::string page = errorPageHTML("<script>alert(1)</script>");
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // This holds only as long as the page has no plain script tag of its own.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("无法访问该页面"), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
}

}  // namespace
}  // namespace keldaro::browser

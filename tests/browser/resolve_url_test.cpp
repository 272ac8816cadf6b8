/*
 * Checks how a reference found in a page becomes an absolute http(s) address, and how that address
 * is packed into a proxy address. In the resolveURL tests, nullopt means that the reference is not
 * to be proxied and has to stay as the page wrote it.
 */
#include "browser/resolve_url.h"

#include <gtest/gtest.h>

#include "browser/proxy_url.h"

namespace keldaro::browser {
namespace {

// Has a directory, a file name and a query, so each part can be seen to go or stay: "next.html"
// replaces the file and drops the query, while "?lang=fr" replaces the query alone.
constexpr std::string_view kPage = "https://example.com/docs/guide/intro.html?lang=en";

struct ResolveCase {
  const char* reference;
  std::optional<std::string> want;
};

TEST(ResolveURL, ResolvesAndRefusesLikeABrowserOnRealLinks) {
  // A scheme must begin with a letter, so "a:b:c" has one and is refused while "1st:part.html" is
  // a plain relative path. Ports above 65535 are refused, as are ports that are not numbers.
  const ResolveCase cases[] = {
      // RFC 3986 shapes.
      {"next.html", "https://example.com/docs/guide/next.html"},
      {"../api/index.html", "https://example.com/docs/api/index.html"},
      {"../../../../up.html", "https://example.com/up.html"},
      {"/static/app.js", "https://example.com/static/app.js"},
      {"//cdn.example.net/lib.js", "https://cdn.example.net/lib.js"},
      {"?lang=fr", "https://example.com/docs/guide/intro.html?lang=fr"},
      {"./", "https://example.com/docs/guide/"},
      {"a/./b/../c", "https://example.com/docs/guide/a/c"},
      {"http://Other.EXAMPLE.org", "http://other.example.org/"},
      {"HTTPS://x.org:8443/p?q#f", "https://x.org:8443/p?q#f"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      // What real pages hold.
      {"  /padded.css \n", "https://example.com/padded.css"},
      {"/wrap\nped/\tpath.html", "https://example.com/wrapped/path.html"},
      {"/file name.pdf", "https://example.com/file%20name.pdf"},
      {"/搜索?q=中", "https://example.com/%E6%90%9C%E7%B4%A2?q=%E4%B8%AD"},
      {"\\windows\\style.png", "https://example.com/windows/style.png"},
      {"/p?back=a\\b", "https://example.com/p?back=a\\b"},
      {"https:relative.html", "https://example.com/docs/guide/relative.html"},
      {"a:b:c", std::nullopt},  // a scheme named "a" that is not http(s)
      {"1st:part.html", "https://example.com/docs/guide/1st:part.html"},
      {"/x#top", "https://example.com/x#top"},
      // Left alone.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"#section", std::nullopt},
      {"data:image/png;base64,AAAA", std::nullopt},
      {"JavaScript:void(0)", std::nullopt},
      {"mailto:a@example.com", std::nullopt},
      {"tel:+123", std::nullopt},
      {"about:blank", std::nullopt},
      {"blob:https://example.com/1", std::nullopt},
      {"ftp://files.example.com/a.zip", std::nullopt},
      {"ws://example.com/socket", std::nullopt},
      {"http://bad host/", std::nullopt},
      {"http://host:99999/", std::nullopt},
      {"http://host:8x/", std::nullopt},
      {"http:///nohost", std::nullopt},
      {"/nul\x01byte", std::nullopt},
      {"java\nscript:alert(1)", std::nullopt},  // a browser drops the line break too
      {"//", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolveURL(kPage, c.reference), c.want);
  }
}

TEST(ResolveURL, RelativeReferenceNeedsAnHttpPage) {
  EXPECT_EQ(resolveURL("about:blank", "/x"), std::nullopt);
  EXPECT_EQ(resolveURL("", "/x"), std::nullopt);
  // An absolute reference needs nothing from the page, so it resolves even when the page address
  // is empty.
  EXPECT_EQ(resolveURL("", "http://a.org/x"), "http://a.org/x");
  EXPECT_EQ(resolveURL("http://a.org", "x"), "http://a.org/x");
}

TEST(ProxyURL, FormEncodesInKeyOrderAndDropsAnEmptyToken) {
  ProxyContext ctx{"http://127.0.0.1:8080", "s 1", "tok/+="};
  // Each value is form-encoded: the space in "s 1" turns into a plus sign, and "/+=" into
  // %2F%2B%3D.
  EXPECT_EQ(proxyURL(ctx, ProxyKind::Page, "https://a.org/p?x=1&y=a b"),
            "http://127.0.0.1:8080/api/v1/browser/page?sessionId=s+1&token=tok%2F%2B%3D"
            "&url=https%3A%2F%2Fa.org%2Fp%3Fx%3D1%26y%3Da+b");
  // An empty token removes the whole key; no bare "token=" is left behind.
  ctx.proxyToken.clear();
  EXPECT_EQ(proxyURL(ctx, ProxyKind::Resource, "http://a.org/~u/x-y_z.js"),
            "http://127.0.0.1:8080/api/v1/browser/resource?sessionId=s+1"
            "&url=http%3A%2F%2Fa.org%2F~u%2Fx-y_z.js");
}

}  // namespace
}  // namespace keldaro::browser

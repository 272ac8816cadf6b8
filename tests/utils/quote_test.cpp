#include "utils/quote.h"

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace keldaro::utils {
namespace {

TEST(GoQuote, MatchesReferenceTable) {
  const auto& table = test::vectors("quoted_text");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    std::string in = c["in"];
    EXPECT_EQ(goQuote(test::hexBytes(in)), c["out"].get<std::string>()) << "in: " << in;
  }
}

// Each class of code point, and both sides of a few edges of the printable table, where an
// off-by-one in the lookup would show.
TEST(GoQuote, EscapesByClassOfCodePoint) {
  struct Case {
    const char* hex;
    const char* quoted;
  } cases[] = {
      {"07 08 0c 0b", R"("\a\b\f\v")"},
      {"1b 1f 20 7e", R"("\x1b\x1f ~")"},
      {"c2 85", R"("\u0085")"},              // C1 control: \u, not \x
      {"c2 ad", R"("\u00ad")"},              // soft hyphen, a format character
      {"c2 a1", "\"\xc2\xa1\""},             // first printable after U+00A0
      {"cd b7 cd b8 cd ba", "\"\xcd\xb7\\u0378\xcd\xba\""},  // unassigned U+0378 between two
      {"cc 81", "\"\xcc\x81\""},             // combining mark prints
      {"e2 80 8b", R"("\u200b")"},           // zero-width space
      {"e3 80 80", R"("\u3000")"},           // ideographic space
      {"ee 80 80", R"("\ue000")"},           // private use
      {"ef bb bf", R"("\ufeff")"},           // byte order mark
      {"ef bf bd", "\"\xef\xbf\xbd\""},      // a real U+FFFD prints
      {"f0 9f 9b 9c", "\"\xf0\x9f\x9b\x9c\""},  // added in Unicode 15.0
      {"f0 a0 80 80", "\"\xf0\xa0\x80\x80\""},  // CJK extension B
      {"f3 a0 80 81", R"("\U000e0001")"},    // language tag
      {"f3 a0 87 af f3 a0 87 b0", "\"\xf3\xa0\x87\xaf\\U000e01f0\""},  // end of the last range
      {"f4 8f bf bf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(goQuote(test::hexBytes(c.hex)), c.quoted) << "in: " << c.hex;
  }
}

// Go decodes strictly: every byte of a malformed sequence is escaped on its own and decoding
// restarts at the next byte, so a good character after a bad lead byte survives.
TEST(GoQuote, EscapesEachByteOfMalformedUtf8) {
  struct Case {
    const char* hex;
    const char* quoted;
  } cases[] = {
      {"80", R"("\x80")"},                              // stray continuation byte
      {"c0 80", R"("\xc0\x80")"},                       // overlong NUL
      {"e0 80 80", R"("\xe0\x80\x80")"},                // overlong three-byte form
      {"ed a0 80", R"("\xed\xa0\x80")"},                // surrogate
      {"f4 90 80 80", R"("\xf4\x90\x80\x80")"},         // beyond U+10FFFF
      {"f5 80", R"("\xf5\x80")"},
      {"e4 b8", R"("\xe4\xb8")"},                       // cut off at the end
      {"e4 41 e4 b8 ad", "\"\\xe4A\xe4\xb8\xad\""},     // cut off, then good text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(goQuote(test::hexBytes(c.hex)), c.quoted) << "in: " << c.hex;
  }
}

TEST(HtmlEscape, WritesTheFiveMarkupCharactersAsReferences) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain 文字", "plain 文字"},
      {R"(<a href="x?a=1&b='2'">)", "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;"},
      {"&amp;", "&amp;amp;"},  // already escaped text is escaped again: it is text
  };
  for (const auto& c : cases) EXPECT_EQ(htmlEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace keldaro::utils

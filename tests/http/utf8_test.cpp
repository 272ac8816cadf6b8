/*
 * Checks takeWholeUtf8() and toValidUtf8() against tables of raw byte strings. The first works on
 * a buffer passed by reference: it returns the text that can go out now, with invalid bytes
 * replaced, and leaves in the buffer a last character that is cut but could still be completed.
 * The second has no buffer to carry bytes over, so it replaces a cut character at the end too.
 * Expected strings are built with bad(), one replacement character per bad byte.
 */
#include "http/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace keldaro::http {
namespace {

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

std::string bad(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kBad;
  return out;
}

struct SplitCase {
  std::string name;
  std::string input;
  std::string frame;  // what takeWholeUtf8() returns
  std::string held;   // what stays pending
};

// Cases are named; the name is all a failure report needs.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class TakeWholeUtf8Test : public testing::TestWithParam<SplitCase> {};

TEST_P(TakeWholeUtf8Test, SplitsOffTheCutCharacterAndRepairsTheRest) {
  const SplitCase& c = GetParam();
  // The call edits its argument, so it gets a copy of the case's input. For "a\xF0\x9F" it returns
  // "a" and leaves "\xF0\x9F" in `pending`, which is why `pending` is compared after the call.
  std::string pending = c.input;
  EXPECT_EQ(takeWholeUtf8(pending), c.frame);
  EXPECT_EQ(pending, c.held);
}

// The lambda at the end turns a case's name into part of the test's name, so GoogleTest needs it
// to be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, TakeWholeUtf8Test,
    testing::Values(
        SplitCase{"Empty", "", "", ""},
        SplitCase{"Ascii", "ls -la\r\n", "ls -la\r\n", ""},
        SplitCase{"WholeEmoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", ""},
        SplitCase{"EmojiCutAfterOneByte", "a\xF0", "a", "\xF0"},
        SplitCase{"EmojiCutAfterTwoBytes", "a\xF0\x9F", "a", "\xF0\x9F"},
        SplitCase{"EmojiCutAfterThreeBytes", "a\xF0\x9F\x98", "a", "\xF0\x9F\x98"},
        SplitCase{"ChineseCutAfterOneByte", "中\xE6", "中", "\xE6"},
        SplitCase{"ChineseCutAfterTwoBytes", "中\xE6\x96", "中", "\xE6\x96"},
        SplitCase{"TwoByteCut", "caf\xC3", "caf", "\xC3"},
        SplitCase{"OnlyACutCharacter", "\xE6\x96", "", "\xE6\x96"},
        SplitCase{"InvalidByteBeforeCut", "\xFF\xE6\x96", kBad, "\xE6\x96"},
        SplitCase{"LoneContinuationByte", "a\x80", "a" + kBad, ""},
        SplitCase{"BytesNeverValid", "\xFE\xFF\xF5\xC0\xC1", bad(5), ""},
        // A cut sequence followed by more text is one U+FFFD per byte, not per sequence.
        SplitCase{"CutSequenceInTheMiddle", "\xE6\x96" "A", bad(2) + "A", ""},
        SplitCase{"OverlongTwoBytes", "\xC0\xAF", bad(2), ""},
        SplitCase{"OverlongThreeBytes", "\xE0\x80\xAF", bad(3), ""},
        SplitCase{"OverlongFourBytes", "\xF0\x80\x80\xAF", bad(4), ""},
        // Starts that can never complete are not held back for the next write.
        SplitCase{"OverlongPrefixAtTheEnd", "x\xE0\x80", "x" + bad(2), ""},
        SplitCase{"Surrogate", "\xED\xA0\x80", bad(3), ""},
        SplitCase{"SurrogatePrefixAtTheEnd", "\xED\xA0", bad(2), ""},
        SplitCase{"LastBeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", ""},
        SplitCase{"AboveU10FFFF", "\xF4\x90\x80\x80", bad(4), ""},
        SplitCase{"AboveU10FFFFPrefixAtTheEnd", "\xF4\x90", bad(2), ""},
        SplitCase{"LastCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", ""},
        SplitCase{"ReplacementCharacterKept", "a" + kBad, "a" + kBad, ""}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(Utf8Test, ToValidUtf8ReplacesACutCharacterByteByByte) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  // For the cut emoji, 2 bytes of text and 3 stray bytes give 2 + 3 * 3 = 11 bytes, as U+FFFD
  // takes three.
  const Case cases[] = {
      {"valid text unchanged", "héllo 世界 😀", "héllo 世界 😀"},
      {"cut emoji at the end", "ok\xF0\x9F\x98", "ok" + bad(3)},
      {"cut character at the end", "\xE6\x96", bad(2)},
      {"surrogate", "\xED\xBF\xBF", bad(3)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toValidUtf8(c.input), c.output) << c.name;
  }
}

}  // namespace
}  // namespace keldaro::http

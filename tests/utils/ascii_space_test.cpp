#include "utils/ascii_space.h"

#include <string>

#include <gtest/gtest.h>

namespace keldaro::utils {
namespace {

TEST(TrimAsciiSpace, TrimsTheSixCLocaleSpacesOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"  a b\tc  ", "a b\tc"},  // inner space stays
      {" \t\r\n", ""},
      {"\vx\f", "x"},
      {"\x1Fx\x1C", "\x1Fx\x1C"},                 // other control characters are not space
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // nor is U+00A0
      {"\xE3\x80\x80x", "\xE3\x80\x80x"},          // nor U+3000
      {"\x85x\xA0", "\x85x\xA0"},                  // nor the Latin-1 spaces as lone bytes
      {"\0x\0"s, "\0x\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(trimAsciiSpace(c.in), c.out) << "\"" << c.in << "\"";
}

TEST(TrimHtmlSpace, TakesTheFiveHtmlSpacesAndLeavesTheVerticalTab) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\n\f\r/a b\t\n\f\r ", "/a b"},
      {"\v/a\v", "\v/a\v"},  // not white space to a browser
      {"\xC2\xA0x", "\xC2\xA0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimHtmlSpace(c.in), c.out) << "\"" << c.in << "\"";
}

}  // namespace
}  // namespace keldaro::utils

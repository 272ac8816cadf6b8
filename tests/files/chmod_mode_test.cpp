/*
 * Checks parseChmodMode against one table in which the expected text is either the accepted bits
 * printed in octal or the whole error message.
 */
#include "files/chmod_mode.h"

#include <string>

#include <gtest/gtest.h>

namespace keldaro::files {
namespace {

TEST(ParseChmodMode, AcceptsOneToFourOctalDigitsAfterEitherPrefix) {
  struct Case {
    const char* in;
    const char* outcome;  // the bits in octal, or the error
  } cases[] = {
      {"7", "7"},
      {"644", "644"},
      {"755", "755"},
      {"0755", "755"},
      {"0o755", "755"},
      {"0O644", "644"},
      {"0o0O7", "7"},  // both prefixes, in that order
      {" 0644\t", "644"},
      {"0000", "0"},
      {"0777", "777"},
      {"1755", "权限超出范围 (最大 777): \"1755\""},
      {"1000", "权限超出范围 (最大 777): \"1000\""},
      {"8", "权限必须为八进制 000-777: \"8\""},
      {"rwx", "权限必须为八进制 000-777: \"rwx\""},
      {"+7", "权限必须为八进制 000-777: \"+7\""},
      {"7 5", "权限必须为八进制 000-777: \"7 5\""},
      {"0O0o7", "权限必须为八进制 000-777: \"0o7\""},  // the second prefix is only dropped after the first
      {"\"\\", "权限必须为八进制 000-777: \"\\\"\\\\\""},
      {"77777", "权限格式错误: \"77777\""},
      {"", "权限格式错误: \"\""},
      {"0o", "权限格式错误: \"\""},
      {"  ", "权限格式错误: \"\""},
  };
  for (const auto& c : cases) {
    auto mode = parseChmodMode(c.in);
    std::string got;
    if (mode) {
      char buf[16];
      // Printing as octal drops leading zeros, so "0755" is compared as "755" and "0000" as "0".
      std::snprintf(buf, sizeof buf, "%o", *mode);
      got = buf;
    } else {
      // The message quotes what is left after the blanks and prefixes are gone: "0o" is reported
      // as an empty text, and "0O0o7" as "0o7".
      got = mode.error().message();
      EXPECT_TRUE(mode.error().is(ErrorKind::InvalidArgument));
    }
    EXPECT_EQ(got, c.outcome) << "in: " << c.in;
  }
}

}  // namespace
}  // namespace keldaro::files

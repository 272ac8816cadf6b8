/*
 * Checks the base64 codec in both directions: known texts against their bytes, encoder output fed
 * back to the decoder, and malformed texts whose error must name a byte offset.
 */
#include "utils/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace keldaro::utils {
namespace {

TEST(Base64, DecodesWhatItEncodesAndTheKnownVectors) {
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"}, {"Zm9v\r\nYmFy", "foobar"}, {"Zm\n9vYg=\n=", "foob"}, {"Zm9vYmFy\n", "foobar"},
      {"+/8A", std::string("\xfb\xff\x00", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeBase64(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.bytes);
  }
  std::string bytes;
  // On pass n the string holds n bytes, so lengths 0 to 299 meet each padding case; the step 37 is
  // odd, so all 256 byte values turn up.
  for (int n = 0; n < 300; ++n) {
    auto back = decodeBase64(encodeBase64(bytes));
    ASSERT_TRUE(back) << n;
    ASSERT_EQ(*back, bytes) << n;
    bytes += static_cast<char>(n * 37 + 11);
  }
}

// An incomplete last group is named by its first byte, "Zm9vY" at 4, but missing padding by the
// text's end, "Zg=" at 3.
TEST(Base64, NamesTheFirstBadByte) {
  struct Case {
    std::string text;
    int offset;
  } cases[] = {
      {"Z", 0}, {"Zm9vY", 4}, {"Zm9v!AAA", 4}, {"Zm9vYmF!", 7}, {"Zg=", 3}, {"Zg=x", 2}, {"Zg==x", 4},
      {"=AAA", 0}, {"Zm9vY===", 5}, {"Zm 9v", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decodeBase64(c.text);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

}  // namespace
}  // namespace keldaro::utils

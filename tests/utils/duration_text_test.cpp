/*
 * Checks the text form of nanosecond counts against a reference table and for negative values.
 */
#include "utils/duration_text.h"

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace keldaro::utils {
namespace {

TEST(DurationText, MatchesReferenceTable) {
  const auto& table = test::vectors("duration_text");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    int64_t in = c["in"];
    EXPECT_EQ(durationText(in), c["out"].get<std::string>()) << "in: " << in;
  }
}

TEST(DurationText, NegativeKeepsItsSign) {
  EXPECT_EQ(durationText(-1'500'000'000), "-1.5s");
  // INT64_MIN has no positive counterpart in int64_t, so a plain negation would overflow before
  // the digits are written.
  EXPECT_EQ(durationText(INT64_MIN), "-2562047h47m16.854775808s");
}

}  // namespace
}  // namespace keldaro::utils

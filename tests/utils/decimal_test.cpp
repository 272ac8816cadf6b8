/*
 * Checks the base-ten integer parser against a shared reference table and a few hand-written
 * edges. Both tests go through outcome, which folds the parsed value and its error into one string
 * to compare.
 */
#include "utils/decimal.h"

#include <string>

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace keldaro::utils {
namespace {

// The outcome in the reference table's notation: "42", "0 err:invalid syntax",
// "9223372036854775807 err:value out of range".
std::string outcome(std::string_view in) {
  // The value is printed even beside an error, so the tests also pin it: 0 after a syntax error,
  // the nearest limit after an overflow.
  ParsedDecimal p = parseDecimal(in);
  std::string text = std::to_string(p.value);
  if (p.error == DecimalError::Syntax) text += " err:invalid syntax";
  if (p.error == DecimalError::Range) text += " err:value out of range";
  return text;
}

TEST(ParseDecimal, MatchesReferenceTable) {
  const auto& table = test::vectors("integer_parse");
  ASSERT_FALSE(table.empty());
  for (const auto& c : table) {
    std::string in = c["in"];
    EXPECT_EQ(outcome(in), c["base10"].get<std::string>()) << "in: " << in;
  }
}

// Syntax outranks range: twenty nines clamp to 9223372036854775807, but with an "x" behind them
// the result is 0 and a syntax error.
TEST(ParseDecimal, EdgesOfTheRangeAndSyntax) {
  struct Case {
    const char* in;
    const char* outcome;
  } cases[] = {
      {"-9223372036854775808", "-9223372036854775808"},
      {"99999999999999999999", "9223372036854775807 err:value out of range"},
      {"99999999999999999999x", "0 err:invalid syntax"},
      {"-00012", "-12"},
      {"", "0 err:invalid syntax"},
      {"+", "0 err:invalid syntax"},
      {"--1", "0 err:invalid syntax"},
      {"1.5", "0 err:invalid syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.in), c.outcome) << "in: " << c.in;
}

}  // namespace
}  // namespace keldaro::utils

/*
 * Tables of inputs and exact expected strings pin down three functions that turn byte counts and
 * rates into text. The functions share the factor 1024 between units but differ in how they show
 * plain bytes and in their largest unit. A failing row prints its input.
 */
#include "transfer/size_text.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace keldaro::transfer {
namespace {

TEST(SizeText, FormatFileSizeUsesBinaryUnitsWithOneDecimal) {
  struct Case {
    int64_t in;
    const char* out;
  } const cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the unit follows the integer quotient, not the rounded text
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{5} << 40, "5.0 TB"},
      {int64_t{1} << 50, "1.0 PB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EB"},
      {-5, "-5 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFileSize(c.in), c.out) << c.in;
}

// Plain bytes keep a decimal here, and 512.25 is an exact tie that comes out as 512.2. Five GB per
// second stays in megabytes, as 5 * 1024 = 5120.0.
TEST(SizeText, SpeedTextStopsAtMegabytes) {
  struct Case {
    double in;
    const char* out;
  } const cases[] = {
      {0, "0.0 B/s"},
      {512.25, "512.2 B/s"},
      {1023.9, "1023.9 B/s"},
      {1024, "1.0 KB/s"},
      {1536, "1.5 KB/s"},
      {1048575, "1024.0 KB/s"},
      {1048576, "1.0 MB/s"},
      {5.0 * 1073741824, "5120.0 MB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(speedText(c.in), c.out) << c.in;
}

// The fraction is cut before formatting, so 1023.99 gives 1023 rather than rounding up to 1024.
TEST(SizeText, FileSizeSpeedTextTruncatesToWholeBytes) {
  struct Case {
    double in;
    const char* out;
  } const cases[] = {
      {0, "0 B/s"},
      {512, "512 B/s"},
      {1023.99, "1023 B/s"},
      {1536, "1.5 KB/s"},
      {1048576, "1.0 MB/s"},
      {1e30, "8.0 EB/s"},  // beyond int64: the largest count, not undefined behaviour
  };
  for (const auto& c : cases) EXPECT_EQ(fileSizeSpeedText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace keldaro::transfer

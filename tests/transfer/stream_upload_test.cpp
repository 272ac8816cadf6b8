/*
 * Checks three small helpers of the streamed upload: the file name taken from a client's path, the
 * task id built from a time, and the limiter that spaces progress reports. Times are passed in as
 * values, so nothing sleeps.
 */
#include "transfer/stream_upload.h"

#include <gtest/gtest.h>

namespace keldaro::transfer {
namespace {

using namespace std::chrono_literals;

// One trailing separator is dropped before the last element is taken, while "." and ".." give an
// empty name.
TEST(UploadFileName, KeepsTheLastElementOfEitherSeparator) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"C:\\Users\\me\\报告.txt", "报告.txt"},
      {"dir/sub/a.txt", "a.txt"},
      {"mixed\\dir/b.bin", "b.bin"},
      {"trailing/", "trailing"},
      {"\\\\server\\share\\c.doc", "c.doc"},
      {" spaced name ", " spaced name "},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"a\\..", ""},
      {"/", ""},
      {"\\", ""},
      {"C:\\dir\\.", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadFileName(c.in), c.out) << c.in;
}

TEST(NewUploadTaskId, IsUpAndTheNanoseconds) {
  auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1766160000123456789));
  EXPECT_EQ(newUploadTaskId(at), "up-1766160000123456789");
}

// The period counts from the last report that was due: after 260 ms the next is 360, not 300.
// Refused calls do not restart it.
TEST(ProgressThrottle, FirstReportIsDueOnePeriodAfterTheStartThenOnePeriodApart) {
  const auto start = std::chrono::steady_clock::time_point(10s);
  ProgressThrottle throttle(start);
  EXPECT_FALSE(throttle.due(start));
  EXPECT_FALSE(throttle.due(start + 99ms));
  EXPECT_TRUE(throttle.due(start + 100ms));
  EXPECT_FALSE(throttle.due(start + 150ms));
  EXPECT_FALSE(throttle.due(start + 199ms));
  EXPECT_TRUE(throttle.due(start + 260ms));
  EXPECT_FALSE(throttle.due(start + 359ms));
  EXPECT_TRUE(throttle.due(start + 360ms));
}

}  // namespace
}  // namespace keldaro::transfer

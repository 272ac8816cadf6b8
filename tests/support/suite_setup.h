#pragma once

#include <functional>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace keldaro::test {

// Runs a suite's shared set-up with its test failures held back, and returns their texts ("" when
// none). googletest skips every test of a suite whose SetUpTestSuite failed, and ctest counts a
// skipped test as not run, not as failed: a peer that did not start would pass unseen. So the
// suite keeps the text and each test's SetUp fails with it.
//
// Example:
//   static void SetUpTestSuite() { problem_ = collectFailures([] { host_ = SystemdHost::start(); }); }
//   void SetUp() override { ASSERT_EQ(problem_, ""); }
inline std::string collectFailures(const std::function<void()>& setUp) {
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
                                                       &results);
    setUp();
  }
  std::string text;
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& r = results.GetTestPartResult(i);
    if (r.failed()) text += std::string(r.file_name() ? r.file_name() : "") + ":" + std::to_string(r.line_number()) + ": " + r.message() + "\n";
  }
  return text;
}

}  // namespace keldaro::test

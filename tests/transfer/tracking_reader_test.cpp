#include "transfer/tracking_reader.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/manual_clock.h"

namespace keldaro::transfer {
namespace {

using namespace std::chrono_literals;

// Hands out its pieces one read at a time, then fails.
class ScriptedSource final : public files::ByteSource {
 public:
  explicit ScriptedSource(std::vector<size_t> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> read(std::span<char> buf) override {
    if (at_ == pieces_.size()) return fail("read failed: disk gone");
    size_t n = std::min(pieces_[at_++], buf.size());
    std::fill_n(buf.begin(), n, 'x');
    return n;
  }

 private:
  std::vector<size_t> pieces_;
  size_t at_ = 0;
};

class Tracking : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.registerTask({.id = "t1", .totalSize = 10000}));
  }
  int64_t reported() { return registry_.get("t1")->transferred; }

  test::ManualClock clock_;
  TransferRegistry registry_{{.clock = clock_.clock()}};
  std::vector<char> buf_ = std::vector<char>(4096);
};

TEST_F(Tracking, ReportsOnlyAfterMoreThan200Milliseconds) {
  ScriptedSource source({100, 100, 100, 100, 0});
  TrackingReader reader(source, registry_, "t1");
  struct Step {
    std::chrono::nanoseconds after;
    int64_t reported;  // the task's figure after the read
  } const steps[] = {
      {0ms, 0},                 // 100 read, too soon
      {200ms, 0},               // exactly 200 ms is not more
      {1ns, 300},               // now it is: everything read so far
      {200ms, 300},             // 200 ms since that report, not more
  };
  for (const auto& step : steps) {
    clock_.advance(step.after);
    auto n = reader.read(buf_);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
    EXPECT_EQ(reported(), step.reported);
  }
  EXPECT_EQ(reader.totalRead(), 400);
  // The end of input reads 0 and reports nothing: the task's end sets the final figures.
  clock_.advance(1s);
  auto end = reader.read(buf_);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ(reported(), 300);
  EXPECT_EQ(registry_.get("t1")->progress, 3);
}

TEST_F(Tracking, ResumedCopyCountsFromTheStartOfTheFile) {
  ScriptedSource source({100});
  TrackingReader reader(source, registry_, "t1", 5000);
  clock_.advance(1s);
  ASSERT_TRUE(reader.read(buf_));
  EXPECT_EQ(reader.totalRead(), 5100);
  EXPECT_EQ(reported(), 5100);
  EXPECT_EQ(registry_.get("t1")->progress, 51);
}

TEST_F(Tracking, ReadErrorsPassThroughUnchanged) {
  ScriptedSource source({50});
  TrackingReader reader(source, registry_, "t1");
  ASSERT_TRUE(reader.read(buf_));
  clock_.advance(1s);
  auto n = reader.read(buf_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "read failed: disk gone");
  EXPECT_EQ(reader.totalRead(), 50);
  EXPECT_EQ(reported(), 0);
}

}  // namespace
}  // namespace keldaro::transfer

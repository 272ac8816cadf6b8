/*
 * Checks the parsing of a host's raw statistics text, the JSON answer built from the figures, and
 * the whole path over a session. The table rows feed literal script output to the parser, so the
 * arithmetic is pinned without a host. The parser may return a percentage above 100; the response
 * step brings it into range. The session tests can assert only relations between figures, because
 * the real values vary.
 */
#include "system/stats.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/connected_manager.h"
#include "utils/json_text.h"

namespace keldaro::system {
namespace {

// ---- Statistics ----

TEST(SystemStatsParse, Outputs) {
  struct Case {
    const char* name;
    const char* output;
    double percent;
    // Positional, in the order total, used, free: 24102 - 15584 = 8518 used. The Darwin rows give
    // bytes and expect whole MiB: 5734400000 / 1048576 is 5468.75, cut to 5468, and used is 16384
    // - 5468 = 10916.
    MemoryFigures memory;
    const char* error;  // "" for success
  } cases[] = {
      // 1000 jiffies passed, 250 of them idle.
      {"Linux", "Linux\n5000 4000\n6000 4250\n24102\n15584\n", 75, {24102, 8518, 15584}, ""},
      {"LinuxEqualSamples", "Linux\n5000 4000\n5000 4000\n100\n40\n", 0, {100, 60, 40}, ""},
      {"LinuxIdleFell", "Linux\n5000 4000\n6000 3000\n100\n40\n", 200, {100, 60, 40}, ""},
      // Unreadable numbers count as 0: 6000 jiffies, none idle.
      {"LinuxUnreadableSamples", "Linux\nx y\n6000 z\n100\n40\n", 100, {100, 60, 40}, ""},
      {"LinuxShortSamples", "Linux\n5000\n6000\n100\n40\n", 0, {100, 60, 40}, ""},
      {"LinuxAvailableAboveTotal", "Linux\n1 1\n2 2\n100\n140\n", 0, {100, 0, 140}, ""},
      {"LinuxMemoryNotNumbers", "Linux\n1 1\n2 1\nlots\nsome\n", 100, {0, 0, 0}, ""},
      {"LinuxCaseAndBlankLines", "\n  linux\n\n5000 4000\n6000 4900\n8\n4\n", 10, {8, 4, 4}, ""},
      {"Darwin", "Darwin\n12.7\n17179869184\n5734400000\n", 12.7, {16384, 10916, 5468}, ""},
      {"DarwinTopSilent", "Darwin\n100.0\n17179869184\n5734400000\n", 100, {16384, 10916, 5468}, ""},
      {"DarwinBadCpu", "Darwin\nbusy\n17179869184\n5734400000\n", 0, {}, "invalid macOS CPU stats"},
      {"DarwinBadMemory", "Darwin\n1.0\n17179869184\nlots\n", 0, {}, "invalid macOS memory values"},
      {"TooShort", "Linux\n1 1\n2 2\n", 0, {}, "unexpected stats format"},
      {"LinuxFourLines", "Linux\n1 1\n2 2\n100\n", 0, {}, "unsupported remote operating system"},
      {"OtherSystem", "FreeBSD\n1\n2\n3\n4\n", 0, {}, "unsupported remote operating system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSystemStats(c.output);
    // An empty string marks a row that must parse. A row with an error ends here, since there are
    // no figures to read.
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_DOUBLE_EQ(got->cpuPercent, c.percent);
    EXPECT_EQ(got->memory.total, c.memory.total);
    EXPECT_EQ(got->memory.used, c.memory.used);
    EXPECT_EQ(got->memory.free, c.memory.free);
  }
}

TEST(SystemStatsParse, ResponseKeepsThePercentInRangeWithOneDecimal) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0.25, "0.3"}, {0.75, "0.8"}, {33.333333, "33.3"}, {12.04, "12"}, {-3, "0"},
               {250, "100"},  {99.96, "100"}, {100, "100"},      {7.5, "7.5"}};
  for (const auto& c : cases) {
    auto answer = utils::encodeJson(statsResponse({.cpuPercent = c.in, .memory = {10, 4, 6}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::string(R"({"cpu":{"percent":)") + c.out + R"(},"memory":{"total":10,"used":4,"free":6}})")
        << c.in;
  }
}

// ---- Through a real session ----

TEST(SystemStatsSession, FiguresOfTheSessionsHost) {
  auto env = test::ConnectedManager::start();
  ASSERT_TRUE(env);
  auto stats = systemStats(env->manager(), env->session());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_GE(stats->cpuPercent, 0);
  EXPECT_GT(stats->memory.total, 0);
  // Holds only while free does not exceed total; used stops at 0 in the LinuxAvailableAboveTotal
  // row, where the sum would be 140 against 100.
  EXPECT_EQ(stats->memory.used + stats->memory.free, stats->memory.total);
}

TEST(SystemStatsSession, AFailedScriptIsWrappedWithItsKind) {
  auto env = test::ConnectedManager::start({.connect = false});
  ASSERT_TRUE(env);
  auto stats = systemStats(env->manager(), "ssh_9");
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "stats failed: 会话不存在");
  // Must be an ASSERT, as the next line dereferences the cause.
  ASSERT_NE(stats.error().cause(), nullptr);
  EXPECT_EQ(stats.error().kind(), stats.error().cause()->kind());
}

}  // namespace
}  // namespace keldaro::system

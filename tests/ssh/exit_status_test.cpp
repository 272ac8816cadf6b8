/*
 * Runs one table of exit records through the functions that turn them into a numeric code and a
 * failure text, then checks the clean-exit test on a zero status and a signal.
 */
#include "ssh/exit_status.h"

#include <gtest/gtest.h>

#include <string>

namespace keldaro::ssh {
namespace {

TEST(ExitStatus, CodesAndTexts) {
  struct Case {
    ExitInfo exit;
    int code;
    std::string text;
  };
  // Signal codes are 128 plus the signal number, so KILL (9) gives 137. WINCH stays at 128.
  const Case cases[] = {
      {{.status = 0}, 0, "Process exited with status 0"},
      {{.status = 1}, 1, "Process exited with status 1"},
      {{.signal = "KILL"}, 137, "Process exited with status 137 from signal KILL"},
      {{.signal = "SEGV", .coreDumped = true, .message = "boom"}, 139,
       "Process exited with status 139 from signal SEGV. Reason: boom"},
      {{.signal = "WINCH"}, 128, "Process exited with status 128 from signal WINCH"},
      {{}, -1, "wait: remote command exited without exit status or exit signal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitCode(c.exit), c.code);
    EXPECT_EQ(exitFailureText(c.exit), c.text);
  }
  EXPECT_TRUE(exitedCleanly({.status = 0}));
  EXPECT_FALSE(exitedCleanly({.signal = "TERM"}));
}

}  // namespace
}  // namespace keldaro::ssh

/*
 * Checks how the update check builds its address and how it reports trouble on the wire. Local
 * sockets stand in for the service, and the error text tells a failed request from a failed read
 * of the body.
 */
#include "update/check.h"

#include <gtest/gtest.h>

#include "support/loopback_listener.h"
#include "update/fake_update_service.h"
#include "update/platform.h"

namespace keldaro::update {
namespace {

using Answer = test::FakeUpdateService::Answer;

// Keys go after any existing query in a fixed order, unsorted. The space becomes + and the &
// becomes %26, so the version stays one value.
TEST(CheckAddress, AppendsTheKeysEscaped) {
  const std::string arch = kPlatformArch;
  EXPECT_EQ(checkAddress("https://u/check.php", "1.1.10"), "https://u/check.php?current=1.1.10&os=linux&arch=" + arch);
  EXPECT_EQ(checkAddress("https://u/check.php?lang=zh", "1.0 beta&x"), "https://u/check.php?lang=zh&current=1.0+beta%26x&os=linux&arch=" + arch);
}

TEST(CheckForUpdate, TransportFailuresAndTheTimeLimit) {
  uint16_t closed = 0;
  {
    // The inner scope closes the listener, leaving a port that was just free and should refuse the
    // connection.
    test::LoopbackListener l(AF_INET, 0);
    closed = l.port();
  }
  auto refused = checkForUpdate("http://127.0.0.1:" + std::to_string(closed) + "/check", "1.0", std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("检查更新失败: ")) << refused.error().message();

  // The body stalls after its first piece: the whole request is cut at the limit.
  test::FakeUpdateService service;
  service.set("/check", Answer{.contentType = "application/json", .body = std::string(200 * 1024, ' ') + "{}", .announceLength = false,
                               .pause = std::chrono::seconds(3)});
  auto started = std::chrono::steady_clock::now();
  auto slow = checkForUpdate(service.url("/check"), "1.0", std::chrono::seconds(1));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message().starts_with("读取版本信息失败: ")) << slow.error().message();
  // The limit is 1 s and the pause 3 s, so ending below 2.5 s shows the limit did the cutting.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace keldaro::update

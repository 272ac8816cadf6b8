#include "config/config_service.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "support/temp_dir.h"

namespace keldaro::config {
namespace {

namespace fs = std::filesystem;

// What the server started with must not move when a settings route changes the configuration,
// and a change that asks for no save must not touch the file.
TEST(ConfigService, SnapshotsStayAsTakenAndOnlyAcceptedChangesAreSaved) {
  test::TempDir dir;
  const auto path = dir.path() / "config.yaml";
  ConfigService service(defaultConfig(), path);
  const Config before = service.snapshot();

  ASSERT_TRUE(service.change([](Config& cfg) {
    cfg.server.disableGpu = true;
    return false;
  }));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(service.snapshot().server.disableGpu) << "the change stays in memory";

  ASSERT_TRUE(service.change([](Config& cfg) {
    cfg.ssh.maxSessions = 7;
    return true;
  }));
  EXPECT_FALSE(before.server.disableGpu);
  EXPECT_EQ(before.ssh.maxSessions, defaultConfig().ssh.maxSessions);
  auto reread = Load(path);
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_TRUE(reread->server.disableGpu);
  EXPECT_EQ(reread->ssh.maxSessions, 7);
  bool seen = false;
  service.read([&](const Config& cfg) { seen = cfg.ssh.maxSessions == 7; });
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace keldaro::config

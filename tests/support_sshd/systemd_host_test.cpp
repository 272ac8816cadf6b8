#include "support/systemd_host.h"

#include <gtest/gtest.h>

namespace keldaro::test {
namespace {

// The fixture is what the service tests stand on: a real systemd, its journal and D-Bus, and a
// root tree that no host changes.
TEST(SystemdHostTest, BootsARealSystemdWithJournalAndLeavesItsTreeAlone) {
  auto a = SystemdHost::start();
  ASSERT_TRUE(a);
  auto pid1 = a->run("cat /proc/1/comm");
  EXPECT_EQ(pid1.out, "systemd\n") << pid1.err;
  auto bus = a->run("busctl --system list --no-pager >/dev/null && echo ok");
  EXPECT_EQ(bus.out, "ok\n") << bus.err;
  auto logged = a->run("echo keldaro-journal-check | systemd-cat -t keldaro-test && sleep 0.5 && "
                       "journalctl -t keldaro-test --no-pager -o cat");
  EXPECT_EQ(logged.out, "keldaro-journal-check\n") << logged.err;
  ASSERT_EQ(a->run("touch /etc/keldaro-written-by-a").status, 0);

  // A second host at once, in its own namespace, does not see what the first wrote.
  auto b = SystemdHost::start();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->run("test -e /etc/keldaro-written-by-a").status, 1);
}

}  // namespace
}  // namespace keldaro::test

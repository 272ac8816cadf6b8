/*
 * Runs ListStartup and GetAppHistory through an SSH session against a booted systemd host, so that
 * they meet real units and a real journal. The suite set-up starts the host, connects one session
 * and leaves both in static members. Each test puts its own units or log line on the host with
 * host_->run and reads them back through manager_ and session_. Set-up only records what went
 * wrong; SetUp turns that into a failure before a test body runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "ssh/manager.h"
#include "support/process.h"
#include "support/suite_setup.h"
#include "support/systemd_host.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "system/processes.h"

namespace keldaro::system {
namespace {

using namespace std::chrono_literals;

// One booted host for the binary, with one session on it: booting is the slow part.
class ProcessesOnSystemd : public ::testing::Test {
 protected:
  // Failures during set-up are kept as text, so that SetUp can repeat them for each test.
  static void SetUpTestSuite() { problem_ = test::collectFailures(setUpHost); }
  static void setUpHost() {
    host_ = test::SystemdHost::start();
    if (!host_) return;
    dir_ = std::make_unique<test::TempDir>();
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->ssh.keepAlive = false;
    // Built and connected inside the host's namespace; its sockets then work from any thread.
    test::runInNamespace(host_->ns(), [&] {
      manager_ = ssh::NewManager(cfg, {.knownHostsFile = dir_->path() / "known_hosts"});
      auto client = manager_->Connect(host_->host(), host_->port(), host_->user(), "", host_->privateKeyPath().string(),
                                      "", "", "");
      if (client) {
        // Stays empty when Connect fails, which is what SetUp looks at; connectError_ then has the
        // reason.
        session_ = (*client)->ID;
      } else {
        connectError_ = client.error().message();
      }
    });
  }
  static void TearDownTestSuite() {
    // Sessions first, while the host still answers; then the host.
    if (manager_) (void)manager_->CloseAll();
    // The manager goes before dir_, which holds its known_hosts file.
    manager_.reset();
    host_.reset();
    dir_.reset();
  }
  // The checks follow the order of the set-up, so the message names the first step that failed. A
  // test body may use host_ and session_ without checking them again.
  void SetUp() override {
    ASSERT_EQ(problem_, "") << "setting up the systemd host failed";
    ASSERT_TRUE(host_) << "the systemd host did not boot";
    ASSERT_FALSE(session_.empty()) << "no session on the systemd host: " << connectError_;
  }

  static inline std::string problem_;
  static inline std::unique_ptr<test::SystemdHost> host_;
  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::shared_ptr<ssh::SSHManager> manager_;
  static inline std::string session_;
  static inline std::string connectError_;
};

TEST_F(ProcessesOnSystemd, StartupUnitsCarryTheirPathsAcrossBatches) {
  // Sixty enabled units of the test's own, so that the paths come in more than one batch.
  auto made = host_->run(
      "set -e; for i in $(seq 1 60); do "
      "printf '[Service]\\nExecStart=/bin/true\\n[Install]\\nWantedBy=multi-user.target\\n' "
      "> /etc/systemd/system/keldaro-probe-$i.service; done; "
      "systemctl enable $(seq -f 'keldaro-probe-%g.service' 1 60) 2>/dev/null");
  ASSERT_EQ(made.status, 0) << made.err;

  auto units = ListStartup(*manager_, session_);
  ASSERT_TRUE(units) << units.error().message();
  // Strictly more than 60: at least one unit besides the probes must be listed too.
  ASSERT_GT(units->size(), 60u);
  int probes = 0;
  for (const auto& u : *units) {
    // The closing "unit files listed." line must not pass for a unit.
    EXPECT_FALSE(u.Name.ends_with("listed.")) << u.Name;
    if (!u.Name.starts_with("keldaro-probe-")) continue;
    ++probes;
    EXPECT_EQ(u.State, "enabled") << u.Name;
    // Each path is compared with its own unit, so paths lost or swapped between batches show up
    // here.
    EXPECT_EQ(u.Path, "/etc/systemd/system/" + u.Name);
  }
  EXPECT_EQ(probes, 60);
}

TEST_F(ProcessesOnSystemd, HistoryComesFromTheJournalNewestFirst) {
  // The two blanks after "history" are on purpose: the parsed message has one.
  auto logged = host_->run("echo 'keldaro history  check ü' | systemd-cat -t keldaro-history");
  ASSERT_EQ(logged.status, 0) << logged.err;
  // Lives outside the lambda because mine points into it and is read after the wait.
  std::vector<HistoryInfo> rows;
  const HistoryInfo* mine = nullptr;
  bool seen = test::waitUntil([&] {
    auto history = GetAppHistory(*manager_, session_);
    if (!history) return false;
    rows = std::move(*history);
    // Cleared on each try, because the rows it pointed into have just been replaced.
    mine = nullptr;
    for (const auto& r : rows) {
      if (r.Process.starts_with("keldaro-history")) mine = &r;
    }
    return mine != nullptr;
  }, 10s);
  ASSERT_TRUE(seen) << (rows.empty() ? "no rows" : rows.front().Process + " " + rows.front().Message);
  EXPECT_EQ(mine->Message, "keldaro history check ü");
  // ISO stamps of one zone sort as text: newest first means never rising.
  for (size_t i = 1; i < rows.size(); ++i) {
    // Rows without a stamp carry the word "System" as their time, which has no place in the text
    // comparison.
    if (rows[i].Time == "System" || rows[i - 1].Time == "System") continue;
    EXPECT_GE(rows[i - 1].Time, rows[i].Time) << i;
  }
  // The newest row must be a dated entry, not a "System" one.
  EXPECT_TRUE(rows.front().Time.starts_with("20")) << rows.front().Time;
  EXPECT_LE(rows.size(), 100u);
}

}  // namespace
}  // namespace keldaro::system

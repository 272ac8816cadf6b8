/*
 * Exercises the service endpoints of the HTTP API against a booted systemd host, checking both the
 * answers and the state that systemctl, cat or stat then report on that host. The host, the server
 * and two sessions, one as root and one unprivileged, are built once and shared through static
 * members. Requests go through call, which enters the host's namespace, while host_->run looks at
 * the host directly. Tests take their unit names from unitName, so that TearDown can remove what
 * they left before the next test uses the same host.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/server.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/running_api.h"
#include "support/suite_setup.h"
#include "support/systemd_host.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "system/services.h"

namespace keldaro::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
// setUpHost puts this token into the server's configuration and call sends it as the bearer token,
// so the two have to agree.
constexpr char kToken[] = "service-route-token";
// setUpHost creates this account for the second session. The expected unit text in
// CreateWritesTheFormAndStartsTheService spells the name out, so a change here needs one there
// too.
constexpr char kPlainUser[] = "kdplain";

// A unit that runs until stopped and says so in the journal.
std::string sleeperUnit(const std::string& description) {
  // The text ends with a newline, which installUnit relies on. The [Install] section is what lets
  // `systemctl enable` work on the unit.
  return "[Unit]\nDescription=" + description +
         "\n\n[Service]\nExecStart=/bin/sh -c 'echo sleeper-up; exec sleep infinity'\n\n"
         "[Install]\nWantedBy=multi-user.target\n";
}

// The whole server with one session as root and one as an unprivileged user on a real systemd
// host, shared by the tests of this suite: booting a host takes seconds.
class ServiceRoutes : public ::testing::Test {
 protected:
  // Failures during the set-up are gathered as text, which SetUp compares with the empty string,
  // so that each test reports the cause instead of running on a half-built host.
  static void SetUpTestSuite() { problem_ = test::collectFailures(setUpHost); }
  // Returning early leaves the later members empty; SetUp asserts on them before a test body can
  // use them.
  static void setUpHost() {
    // The server's data folder is the suite's own, not the one every test process shares.
    dir_ = std::make_unique<test::TempDir>();
    // The change of folder comes before the server is created, so that relative paths the server
    // uses resolve inside dir_.
    chdir_ = std::make_unique<test::ScopedChdir>(dir_->path());
    host_ = test::SystemdHost::start();
    if (!host_) return;
    // The new user gets a copy of root's authorized_keys, so one private key opens both sessions.
    // Owner and modes matter: with its strict mode check, sshd ignores key files that others own
    // or may write.
    auto user = host_->run(fmt::format(
        "useradd -m {0} && install -d -m 700 -o {0} -g {0} /home/{0}/.ssh && "
        "install -m 600 -o {0} -g {0} /root/.ssh/authorized_keys /home/{0}/.ssh/authorized_keys",
        kPlainUser));
    if (user.status != 0) {
      ADD_FAILURE() << "useradd on the systemd host: " << user.err;
      return;
    }
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->auth.apiToken = kToken;
    cfg->ssh.keepAlive = false;
    // The server is started and the sessions are opened inside the host's namespace; call has to
    // enter the same one to reach the API.
    test::runInNamespace(host_->ns(), [&] {
      api_ = std::make_unique<test::RunningApi>(cfg);
      rootSession_ = connect(host_->user());
      plainSession_ = connect(kPlainUser);
    });
  }
  // The order matters: the server goes while the host behind its sessions still exists, and the
  // working directory is restored before the folder it points to is removed.
  static void TearDownTestSuite() {
    api_.reset();
    host_.reset();
    chdir_.reset();
    dir_.reset();
  }
  // A refused login shows what the host's sshd said of it (PAM refusing the account, say).
  static std::string connect(const std::string& user) {
    // A failed login is recorded as a test failure and gives an empty ID, which SetUp checks for,
    // so tests never run with only one of the two sessions.
    auto client = api_->server().sshManager()->Connect(host_->host(), host_->port(), user, "",
                                                       host_->privateKeyPath().string(), "", "", "");
    if (client) return (*client)->ID;
    ADD_FAILURE() << user << ": " << client.error().message() << "\nthe host's sshd said:\n"
                  << host_->run("journalctl -u ssh --no-pager -n 30").out;
    return {};
  }

  void SetUp() override {
    ASSERT_EQ(problem_, "") << "setting up the systemd host failed";
    ASSERT_TRUE(host_) << "the systemd host did not boot";
    ASSERT_TRUE(api_ && !rootSession_.empty() && !plainSession_.empty()) << "no sessions on the systemd host";
  }
  // GoogleTest calls TearDown even when SetUp failed, so the host may be absent here.
  void TearDown() override {
    if (!host_) return;
    // Undoes the read-only mount of FailedWritesAndRemovalsAreFailures in case an assertion ended
    // that test before its own umount. With the mount in place the removals below would fail.
    host_->run("! mountpoint -q /etc/systemd/system || umount /etc/systemd/system");
    for (const auto& unit : made_) {
      // Stop and disable come before the removal, because disable works from the unit file's
      // [Install] section. `rm -rf` also covers the test that puts a folder in the unit's place,
      // and the backup beside the unit goes too.
      host_->run("systemctl stop " + unit + " 2>/dev/null; systemctl disable " + unit + " 2>/dev/null; rm -rf /etc/systemd/system/" +
                 unit + " /etc/systemd/system/" + unit + ".keldaro.bak");
    }
    // The reload makes systemd forget the deleted files, and reset-failed drops units it would
    // otherwise keep listing as failed in later tests.
    host_->run("systemctl daemon-reload; systemctl reset-failed");
  }

  // A unit name this test may use, cleaned up after it.
  std::string unitName(const std::string& stem) {
    // The stem "fresh" gives "kd-fresh.service". Several tests write such full names out in their
    // checks, so prefix and suffix cannot change here alone.
    std::string unit = "kd-" + stem + ".service";
    made_.push_back(unit);
    return unit;
  }
  // `unit` written with `content` on the host and loaded.
  void installUnit(const std::string& unit, const std::string& content) {
    // The quoted 'EOF' keeps the shell from expanding anything in the content. The content must
    // end with a newline, or the closing EOF would not stand on a line of its own, and it must not
    // hold a line reading EOF itself.
    auto r = host_->run("cat > /etc/systemd/system/" + unit + " <<'EOF'\n" + content + "EOF\nsystemctl daemon-reload");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Drops one trailing newline and ignores the exit status, which suits queries like `is-active`
  // that print "inactive" and exit non-zero. Where the exact bytes count, tests use host_->run
  // instead.
  std::string onHost(const std::string& command) {
    auto r = host_->run(command);
    return r.out.ends_with('\n') ? r.out.substr(0, r.out.size() - 1) : r.out;
  }
  bool hostFileExists(const std::string& path) { return host_->run("test -e " + path).status == 0; }

  test::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    test::HttpResponse r;
    test::runInNamespace(host_->ns(), [&] {
      r = test::fetch({.method = method,
                       .url = api_->url(path),
                       .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                       .body = body});
    });
    return r;
  }
  // Status and parsed answer of a POST of `body` (with the root session unless it has one).
  std::pair<long, json> post(const std::string& route, json body) {
    // A session already in the body wins, which is how tests act as the unprivileged user.
    if (!body.contains("sessionId")) body["sessionId"] = rootSession_;
    auto r = call("POST", "/api/v1/process/" + route, body.dump());
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  // Unlike post, this adds no session: the caller writes it into the query, so a test can also
  // leave it out.
  std::pair<long, json> get(const std::string& routeAndQuery) {
    auto r = call("GET", "/api/v1/process/" + routeAndQuery);
    return {r.status, json::parse(r.body, nullptr, false)};
  }

  // The static members are written by the suite's set-up and shared by its tests; a test that
  // changed them would affect the ones after it.
  static inline std::string problem_;
  static inline std::unique_ptr<test::TempDir> dir_;
  static inline std::unique_ptr<test::ScopedChdir> chdir_;
  static std::unique_ptr<test::SystemdHost> host_;
  static std::unique_ptr<test::RunningApi> api_;
  static std::string rootSession_;
  static std::string plainSession_;
  // Not static: GoogleTest builds a new fixture object for each test, so TearDown sees only the
  // units of its own test.
  std::vector<std::string> made_;
};

std::unique_ptr<test::SystemdHost> ServiceRoutes::host_;
std::unique_ptr<test::RunningApi> ServiceRoutes::api_;
std::string ServiceRoutes::rootSession_;
std::string ServiceRoutes::plainSession_;

TEST_F(ServiceRoutes, ListHasEveryServiceWithItsEnablement) {
  auto unit = unitName("listed");
  installUnit(unit, sleeperUnit("Listed by the test"));
  ASSERT_EQ(host_->run("systemctl enable --now " + unit).status, 0);

  auto [status, answer] = get("services?sessionId=" + rootSession_);
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_TRUE(answer["data"].is_array()) << answer.dump();
  // Both stay null if their row is absent, and the checks after the loop then fail with the null
  // shown.
  json ours, ssh;
  for (const auto& row : answer["data"]) {
    EXPECT_TRUE(row["unit"].get<std::string>().ends_with(".service")) << row.dump();
    if (row["unit"] == unit) ours = row;
    if (row["unit"] == "ssh.service") ssh = row;
  }
  // The whole row is compared, so an additional key would fail the test as well as a wrong value.
  EXPECT_EQ(ours, json({{"unit", unit}, {"load", "loaded"}, {"active", "active"}, {"sub", "running"},
                        {"description", "Listed by the test"}, {"enabled", "enabled"}}));
  EXPECT_EQ(ssh["active"], "active") << ssh.dump();
  EXPECT_EQ(ssh["enabled"], "enabled") << ssh.dump();
  // As many rows as systemd itself counts.
  auto count = onHost("systemctl list-units --type=service --all --no-pager --plain --no-legend | wc -l");
  EXPECT_EQ(std::to_string(answer["data"].size()), count);

  EXPECT_EQ(get("services").second, json({{"error", "Session ID required"}}));
  auto [unknownStatus, unknown] = get("services?sessionId=no-such-session");
  EXPECT_EQ(unknownStatus, 500);
  EXPECT_EQ(unknown, json({{"error", "会话不存在"}}));
}

TEST_F(ServiceRoutes, ActionsChangeTheUnitAndAnySpellingNamesIt) {
  auto unit = unitName("acted");
  installUnit(unit, sleeperUnit("Acted on"));
  // Cuts the eight characters of ".service", so "kd-acted.service" becomes "kd-acted".
  const std::string bare = unit.substr(0, unit.size() - 8);
  struct Step {
    std::string name, action, query, want;
  };
  // Each step builds on the state left by the one before: restart has to bring up a unit that was
  // just stopped, and disable undoes the enable. The names alternate between bare, full and padded
  // with blanks.
  const Step steps[] = {
      {bare, "start", "is-active", "active"},
      {unit, "stop", "is-active", "inactive"},
      {"  " + bare + " ", "restart", "is-active", "active"},
      {bare, "enable", "is-enabled", "enabled"},
      {unit, "disable", "is-enabled", "disabled"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.action);
    auto [status, answer] = post("service/action", {{"unit", s.name}, {"action", s.action}});
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["message"], "操作成功");
    EXPECT_TRUE(answer["output"].is_string());
    // The host is always asked with the full name, so a spelling resolved to some other unit would
    // show up here.
    EXPECT_EQ(onHost("systemctl " + s.query + " " + unit), s.want);
  }

  // The unit "-h" is itself invalid, yet the expected messages concern the action, which pins down
  // that the action is judged first.
  for (const char* action : {"reload", "mask", ""}) {
    auto [status, answer] = post("service/action", {{"unit", "-h"}, {"action", action}});
    EXPECT_EQ(status, 400) << action;
    EXPECT_EQ(answer["message"], *action ? "不支持的操作" : "参数错误: field \"action\" is required") << action;
  }
  // A well-formed name of a unit that does not exist passes validation and fails in systemctl,
  // hence 500. The message has to show the name with the ".service" that the request left out.
  auto [status, answer] = post("service/action", {{"unit", "kd-never-made"}, {"action", "start"}});
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("操作失败: ")) << answer.dump();
  EXPECT_NE(answer["message"].get<std::string>().find("kd-never-made.service"), std::string::npos) << answer.dump();
}

TEST_F(ServiceRoutes, ReadGivesThePathAndWhatSystemctlCatPrints) {
  auto unit = unitName("read");
  const std::string content = sleeperUnit("Read back");
  installUnit(unit, content);
  auto [status, answer] = get("service/unit?sessionId=" + rootSession_ + "&unit=" + unit);
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["data"]["path"], "/etc/systemd/system/" + unit);
  // `systemctl cat` prints a comment line with the file's path ahead of the content, and the route
  // hands that line on.
  EXPECT_EQ(answer["data"]["content"], "# /etc/systemd/system/" + unit + "\n" + content);

  EXPECT_EQ(get("service/unit?sessionId=" + rootSession_).second, json({{"success", false}, {"message", "缺少参数"}}));
  auto [missingStatus, missing] = get("service/unit?sessionId=" + rootSession_ + "&unit=kd-never-made");
  EXPECT_EQ(missingStatus, 500);
  EXPECT_TRUE(missing["message"].get<std::string>().starts_with("读取失败: ")) << missing.dump();
}

TEST_F(ServiceRoutes, SaveBacksUpTheFirstStateOnceAndReloads) {
  auto unit = unitName("saved");
  const std::string path = "/etc/systemd/system/" + unit;
  const std::string original = sleeperUnit("First state");
  installUnit(unit, original);
  // 0640 differs from the 644 a newly saved file gets further down, so the later check can tell a
  // kept mode from a default one.
  ASSERT_EQ(host_->run("chmod 0640 " + path).status, 0);

  // Large enough that it could never travel as one command-line argument.
  const std::string big = sleeperUnit("Second state") + "# " + std::string(200 * 1024, 'x') + "\n";
  const std::string third = sleeperUnit("Third state");
  // Two saves are needed: after the second, the backup must still hold the first state and not the
  // big one. The big text has over 200 * 1024 = 204800 bytes, more than the 131072 Linux allows
  // for a single argument.
  for (const auto& content : {big, third}) {
    auto [status, answer] = post("service/unit", {{"unit", unit}, {"content", content}});
    ASSERT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer["message"], "已保存并重载");
    // Read with host_->run because onHost would drop the final newline and hide a difference
    // there.
    EXPECT_EQ(host_->run("cat " + path).out, content);
  }
  EXPECT_EQ(host_->run("cat " + path + ".keldaro.bak").out, original);
  EXPECT_EQ(onHost("stat -c %a " + path), "640");
  // systemd answers from what it has loaded, so the third description proves the reload and not
  // merely the write.
  EXPECT_EQ(onHost("systemctl show -p Description --value " + unit), "Third state");
  // The one match is the backup itself; a temporary file left beside the unit would raise the
  // count to 2.
  EXPECT_EQ(onHost("ls /etc/systemd/system | grep -c keldaro"), "1") << "a sibling was left behind";

  // Content with this marker line is refused as bad input, and the file must keep the state of the
  // last accepted save.
  auto [markerStatus, marker] = post("service/unit", {{"unit", unit}, {"content", "[Unit]\nKELDARO_UNIT_EOF\nrm -rf /\n"}});
  EXPECT_EQ(markerStatus, 400) << marker.dump();
  EXPECT_EQ(host_->run("cat " + path).out, third);

  // A vendor unit saved here becomes a new file under /etc, with no backup to make.
  auto [vendorStatus, vendor] = post("service/unit", {{"unit", unitName("fresh")}, {"content", original}});
  EXPECT_EQ(vendorStatus, 200) << vendor.dump();
  // There was no earlier file whose mode could be kept, so the new one has to be readable for
  // everybody.
  EXPECT_EQ(onHost("stat -c %a /etc/systemd/system/kd-fresh.service"), "644");
  EXPECT_FALSE(hostFileExists("/etc/systemd/system/kd-fresh.service.keldaro.bak"));
}

TEST_F(ServiceRoutes, CreateWritesTheFormAndStartsTheService) {
  auto unit = unitName("created");
  const std::string path = "/etc/systemd/system/" + unit;
  auto [status, answer] = post("service/create", {{"name", " kd-created "},
                                                  {"description", "Made by\nthe test"},
                                                  {"execStart", "/bin/sleep infinity"},
                                                  {"workingDir", "/tmp"},
                                                  {"user", kPlainUser},
                                                  {"autoStart", true}});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["message"], "服务已创建并启动");
  const std::string written = host_->run("cat " + path).out;
  // The blanks around the name are gone and the line break in the description has become a blank,
  // so a form field cannot add lines of its own to the unit.
  EXPECT_EQ(written,
            "[Unit]\nDescription=Made by the test\nAfter=network.target\n\n[Service]\nType=simple\n"
            "ExecStart=/bin/sleep infinity\nWorkingDirectory=/tmp\nUser=kdplain\nRestart=on-failure\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(onHost("systemctl is-active " + unit), "active");
  EXPECT_EQ(onHost("systemctl is-enabled " + unit), "enabled");
  // Asks for the owner of the running main process, which shows that User= took effect. The name's
  // seven letters fit the eight-character user column of ps, where longer names may be printed
  // differently.
  EXPECT_EQ(onHost("ps -o user= -p $(systemctl show -p MainPID --value " + unit + ")"), kPlainUser);

  // The full name must be recognised as the service created above under its bare name. Comparing
  // the file afterwards shows that the refusal changed nothing.
  auto [again, existing] = post("service/create", {{"name", unit}, {"execStart", "/bin/true"}});
  EXPECT_EQ(again, 409);
  EXPECT_EQ(existing["message"], "同名服务已存在");
  EXPECT_EQ(host_->run("cat " + path).out, written);
  // Nor does the write itself replace a unit that appeared after the existence test.
  auto raced = system::WriteNewUnit(*api_->server().sshManager(), rootSession_,
                                    {.unit = unit, .execStart = "/bin/true"});
  // WriteNewUnit is called directly to get past the route's own existence test, so the refusal has
  // to come from the write.
  EXPECT_FALSE(raced);
  EXPECT_EQ(host_->run("cat " + path).out, written);
  EXPECT_EQ(onHost("ls /etc/systemd/system | grep -c keldaro"), "0");

  // Blanks and a line break count as an empty command, and the refusal has to come before a file
  // is written.
  auto [blank, blankAnswer] = post("service/create", {{"name", unitName("blank")}, {"execStart", " \n "}});
  EXPECT_EQ(blank, 400);
  EXPECT_EQ(blankAnswer["message"], "启动命令不能为空");
  EXPECT_FALSE(hostFileExists("/etc/systemd/system/kd-blank.service"));
}

TEST_F(ServiceRoutes, CreateWhoseStartFailsStillSucceeds) {
  auto unit = unitName("unstartable");
  // A command path that is neither absolute nor a bare name leaves the unit without ExecStart=:
  // systemd loads it but refuses to start it.
  auto [status, answer] = post("service/create", {{"name", "kd-unstartable"}, {"execStart", "relative/true"}});
  // Creating and starting are judged apart: the file was written, so the answer stays a success
  // and only the message tells of the failed start.
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["success"], true);
  EXPECT_TRUE(answer["message"].get<std::string>().starts_with("已创建，但启动失败: ")) << answer.dump();
  EXPECT_TRUE(hostFileExists("/etc/systemd/system/" + unit));
}

TEST_F(ServiceRoutes, DeleteRemovesOurUnitsAndRefusesVendorOnes) {
  auto unit = unitName("deleted");
  const std::string path = "/etc/systemd/system/" + unit;
  installUnit(unit, sleeperUnit("To delete"));
  // The backup is made by hand here, so that the test can see whether deleting the unit leaves it
  // alone.
  ASSERT_EQ(host_->run("systemctl enable --now " + unit + " && cp " + path + " " + path + ".keldaro.bak").status, 0);

  auto [status, answer] = post("service/delete", {{"unit", unit}});
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["message"], "服务已删除");
  EXPECT_FALSE(hostFileExists(path));
  EXPECT_TRUE(hostFileExists(path + ".keldaro.bak"));
  // "not-found" requires a reload after the removal; without one systemd would still know the unit
  // from memory.
  EXPECT_EQ(onHost("systemctl show -p LoadState --value " + unit), "not-found");
  EXPECT_EQ(onHost("systemctl is-enabled " + unit + " 2>/dev/null"), "");

  // The bare "ssh" resolves to a unit outside /etc/systemd/system, and that location is what the
  // refusal names. The service must still be running afterwards.
  auto [vendorStatus, vendor] = post("service/delete", {{"unit", "ssh"}});
  EXPECT_EQ(vendorStatus, 403);
  EXPECT_EQ(vendor["message"], "系统自带服务不允许删除(位于 /lib/systemd/system/ssh.service),如需禁用请用 mask");
  EXPECT_EQ(onHost("systemctl is-active ssh"), "active");

  // Deleting a unit that does not exist counts as done, so repeating a delete does no harm.
  auto [unknownStatus, unknown] = post("service/delete", {{"unit", "kd-never-made"}});
  EXPECT_EQ(unknownStatus, 200) << unknown.dump();
  EXPECT_EQ(unknown["message"], "服务已删除");
}

TEST_F(ServiceRoutes, LogsComeFromTheJournal) {
  auto unit = unitName("logged");
  installUnit(unit, "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'for i in 1 2 3; do echo journal-line-$i; done'\n");
  // For a oneshot unit, start returns only when the command has finished, so the three lines are
  // already written and only the journal may lag behind.
  ASSERT_EQ(host_->run("systemctl start " + unit).status, 0);
  const std::string query = "service/logs?sessionId=" + rootSession_ + "&unit=" + unit;
  std::string journal;
  bool found = test::waitUntil(
      [&] {
        // Each poll replaces the text, so the checks after the wait see the answer that held the
        // last line.
        journal = get(query).second["data"].get<std::string>();
        return journal.find("journal-line-3") != std::string::npos;
      },
      10s);
  ASSERT_TRUE(found) << journal;
  EXPECT_NE(journal.find("journal-line-1"), std::string::npos);

  // With one line asked for, only the newest entry may come back, so the first echo must be gone.
  auto [status, last] = get(query + "&lines=1");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(last["success"], true);
  const std::string one = last["data"];
  EXPECT_EQ(one.find("journal-line-1"), std::string::npos) << one;
  // A large, a non-numeric and a zero count must neither fail nor shorten the log so far that its
  // first line is lost.
  for (const char* lines : {"5000", "abc", "0"}) {
    EXPECT_NE(get(query + "&lines=" + lines).second["data"].get<std::string>().find("journal-line-1"), std::string::npos)
        << lines;
  }
  EXPECT_EQ(get("service/logs?sessionId=" + rootSession_).second["message"], "缺少参数");
}

TEST_F(ServiceRoutes, HostileUnitNamesAreRefusedBeforeAnythingRuns) {
  const std::string names[] = {"-h", "--now", "../../tmp/kd-escaped", "a;touch /tmp/kd-pwned", "a b", "$(touch /tmp/kd-pwned)",
                               "服务", "a..b"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Only the two GET requests need the encoded form, since blanks and semicolons would not
    // survive in a URL; the POST bodies carry the name as it is.
    const std::string q = test::percentEncoded(name);
    std::vector<std::pair<long, json>> answers = {
        post("service/action", {{"unit", name}, {"action", "start"}}),
        post("service/unit", {{"unit", name}, {"content", "[Unit]\n"}}),
        post("service/create", {{"name", name}, {"execStart", "/bin/true"}}),
        post("service/delete", {{"unit", name}}),
        get("service/unit?sessionId=" + rootSession_ + "&unit=" + q),
        get("service/logs?sessionId=" + rootSession_ + "&unit=" + q),
    };
    // All six requests have been sent by now, so a failed check for one route does not keep the
    // others from being tried.
    for (const auto& [status, answer] : answers) {
      EXPECT_EQ(status, 400) << answer.dump();
      EXPECT_EQ(answer["success"], false);
      EXPECT_TRUE(answer["message"].get<std::string>().starts_with("服务名")) << answer.dump();
    }
  }
  // The first count covers the files that the touch commands and the ../../tmp path would have
  // created, the second unit files beginning with a dash. `--` keeps grep from reading '^-' as an
  // option, and onHost strips only the last newline, which gives "0\n0".
  EXPECT_EQ(onHost("ls /tmp | grep -c kd- ; ls /etc/systemd/system | grep -c -- '^-'"), "0\n0");
}

TEST_F(ServiceRoutes, FailedWritesAndRemovalsAreFailures) {
  // A folder standing where the unit file goes: neither the backup, nor the rename, nor rm works.
  auto folder = unitName("folder");
  ASSERT_EQ(host_->run("mkdir /etc/systemd/system/" + folder).status, 0);
  auto [saveStatus, save] = post("service/unit", {{"unit", folder}, {"content", sleeperUnit("never")}});
  EXPECT_EQ(saveStatus, 500) << save.dump();
  EXPECT_TRUE(save["message"].get<std::string>().starts_with("保存失败: ")) << save.dump();
  auto [delStatus, del] = post("service/delete", {{"unit", folder}});
  EXPECT_EQ(delStatus, 500) << del.dump();
  EXPECT_TRUE(del["message"].get<std::string>().starts_with("删除失败: ")) << del.dump();
  // Nothing may have landed in the folder; a plain mv onto a directory would move the file into it
  // and still report success.
  EXPECT_EQ(onHost("ls -A /etc/systemd/system/" + folder), "");

  // A user who may not write the unit folder.
  auto unit = unitName("guarded");
  const std::string original = sleeperUnit("Guarded");
  installUnit(unit, original);
  // The body names the unprivileged session, so post does not add root's.
  auto [pSave, plainSave] = post("service/unit", {{"sessionId", plainSession_}, {"unit", unit}, {"content", "[Unit]\n"}});
  EXPECT_EQ(pSave, 500) << plainSave.dump();
  EXPECT_TRUE(plainSave["message"].get<std::string>().starts_with("保存失败: ")) << plainSave.dump();
  auto [pCreate, plainCreate] =
      post("service/create", {{"sessionId", plainSession_}, {"name", unitName("denied")}, {"execStart", "/bin/true"}});
  EXPECT_EQ(pCreate, 500) << plainCreate.dump();
  EXPECT_TRUE(plainCreate["message"].get<std::string>().starts_with("创建失败: ")) << plainCreate.dump();
  auto [pDelete, plainDelete] = post("service/delete", {{"sessionId", plainSession_}, {"unit", unit}});
  EXPECT_EQ(pDelete, 500) << plainDelete.dump();
  EXPECT_TRUE(plainDelete["message"].get<std::string>().starts_with("删除失败: ")) << plainDelete.dump();

  // The refused save, create and delete must leave no trace: the unit keeps its text, and neither
  // a backup, a new unit nor a temporary file remains.
  EXPECT_EQ(host_->run("cat /etc/systemd/system/" + unit).out, original);
  EXPECT_FALSE(hostFileExists("/etc/systemd/system/" + unit + ".keldaro.bak"));
  EXPECT_FALSE(hostFileExists("/etc/systemd/system/kd-denied.service"));
  EXPECT_EQ(onHost("ls /etc/systemd/system | grep -c keldaro"), "0");

  // Root on a read-only unit folder. The backup of a unit saved before stays readable.
  ASSERT_EQ(host_->run("mount --bind /etc/systemd/system /etc/systemd/system && "
                       "mount -o remount,bind,ro /etc/systemd/system").status, 0);
  // The bind mount is read-only, which stops even root, whom file permissions would not. A braced
  // list is evaluated from left to right, so the requests run in this order and match the prefixes
  // below by index.
  const std::pair<long, json> readOnly[] = {
      post("service/unit", {{"unit", unit}, {"content", "[Unit]\n"}}),
      post("service/create", {{"name", unitName("readonly")}, {"execStart", "/bin/true"}}),
      post("service/delete", {{"unit", unit}}),
  };
  const char* prefixes[] = {"保存失败: ", "创建失败: ", "删除失败: "};
  for (size_t i = 0; i < std::size(readOnly); ++i) {
    EXPECT_EQ(readOnly[i].first, 500) << readOnly[i].second.dump();
    EXPECT_TRUE(readOnly[i].second["message"].get<std::string>().starts_with(prefixes[i])) << readOnly[i].second.dump();
  }
  // Unmounted here so that the last checks read the folder itself and TearDown can delete in it
  // again.
  ASSERT_EQ(host_->run("umount /etc/systemd/system").status, 0);
  EXPECT_EQ(host_->run("cat /etc/systemd/system/" + unit).out, original);
  EXPECT_FALSE(hostFileExists("/etc/systemd/system/kd-readonly.service"));
}

}  // namespace
}  // namespace keldaro::server

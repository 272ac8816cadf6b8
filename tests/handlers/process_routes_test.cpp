/*
 * Queries the process endpoints of the HTTP API through a real SSH session and compares the
 * answers with processes, sockets and kernel figures of the test machine. SetUp prepares the SSH
 * server options, runs the base fixture and keeps the ID of a fresh session, which getJson and
 * kill then put into their requests. The positive tests start something real, such as a renamed
 * sleep or a loopback listener, and look for it in the answer. The negative ones send bad input
 * and check the status and the refusal, and that a process named in refused kills stays alive.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handlers/file_routes_fixture.h"
#include "server/server.h"
#include "support/loopback_listener.h"
#include "support/process.h"
#include "support/wait.h"

namespace keldaro::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The session logs in as root (inside a private mount namespace), so that it sees the sockets
// and may signal the processes this test starts.
class ProcessRoutes : public FileRoutes {
 protected:
  void SetUp() override {
    // Both options are set before the base SetUp, because sshd_ is already in use right after it
    // and a later change would come too late.
    sshdOptions_.privateMounts = true;
    sshdOptions_.rootAccount = true;
    FileRoutes::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below could dereference an unset api_ or sshd_.
    if (HasFatalFailure()) return;
    auto client = api_->server().sshManager()->Connect(sshd_->host(), sshd_->port(), sshd_->user(), "",
                                                       sshd_->privateKeyPath().string(), "", "", "");
    ASSERT_TRUE(client) << client.error().message();
    session_ = (*client)->ID;
  }
  // `query` is appended behind the session ID, so it must be empty or begin with "&". A body that
  // is not JSON gives a discarded value instead of an exception.
  json getJson(const std::string& route, const std::string& query, int* status = nullptr) {
    auto r = call("GET", route + "?sessionId=" + session_ + query);
    if (status) *status = r.status;
    return json::parse(r.body, nullptr, false);
  }
  // `status` is written unconditionally and must not be null, unlike in getJson. The PID travels
  // as a JSON string, so that texts such as "01" or "$(reboot)" reach the route unchanged.
  json kill(const std::string& pid, const std::string& signal, int* status) {
    auto r = call("POST", "/api/v1/process/kill", json{{"sessionId", session_}, {"pid", pid}, {"signal", signal}}.dump());
    *status = r.status;
    return json::parse(r.body, nullptr, false);
  }
};

// A process whose command line holds runs of blanks and non-ASCII letters.
std::unique_ptr<test::ChildProcess> startSleeper() {
  // `exec -a` sets argv[0] of sleep, and exec keeps the process, so the PID held by the test stays
  // valid once bash has become sleep.
  return std::make_unique<test::ChildProcess>(
      test::ChildProcess::Options{.argv = {"bash", "-c", "exec -a 'wächter  mit   Leerzeichen' sleep 300"}});
}

// The row of `pid` in the list route's data, or null.
json rowOf(const json& data, pid_t pid) {
  // The rows carry the PID as a string, hence the conversion. Null data has nothing to iterate and
  // also ends in null. Each row must have a "pid" key, as the const operator[] may not be used
  // with an absent one.
  for (const auto& row : data) {
    if (row["pid"] == std::to_string(pid)) return row;
  }
  return nullptr;
}

TEST_F(ProcessRoutes, ListShowsAStartedProcessAndKillEndsIt) {
  auto sleeper = startSleeper();
  ASSERT_TRUE(sleeper->started());
  json row;
  // exec replaces bash's command line a moment after the start.
  ASSERT_TRUE(test::waitUntil([&] {
    // `row` keeps the last poll's result, which serves both the failure text and the checks after
    // the wait.
    row = rowOf(getJson("/api/v1/process/list", "")["data"], sleeper->pid());
    return row.is_object() && row["name"] == "wächter";
  }, 10s)) << row.dump();
  // The two and three blanks of the real command line come back as single ones, and the name is
  // the part before the first blank.
  EXPECT_EQ(row["command"], "wächter mit Leerzeichen 300");
  EXPECT_TRUE(row["cpu"].is_number());
  EXPECT_TRUE(row["mem"].is_number());
  EXPECT_EQ(row["user"], "root");

  int status = 0;
  // An empty signal asks for the default, which the exit code below shows to be SIGTERM.
  EXPECT_EQ(kill(std::to_string(sleeper->pid()), "", &status), json({{"success", true}}));
  EXPECT_EQ(status, 200);
  // Death by a signal is reported as 128 plus its number: 128 + 15 = 143 here, and 128 + 9 = 137
  // for the forced kill below.
  EXPECT_EQ(sleeper->wait(10s), 128 + SIGTERM);

  auto forced = startSleeper();
  ASSERT_TRUE(forced->started());
  EXPECT_EQ(kill(std::to_string(forced->pid()), "force", &status), json({{"success", true}}));
  EXPECT_EQ(forced->wait(10s), 128 + SIGKILL);
}

TEST_F(ProcessRoutes, KillRefusesInitGroupsAndNonNumbersBeforeRunning) {
  auto sleeper = startSleeper();
  ASSERT_TRUE(sleeper->started());
  // kill reads a negative number as a process group, so "-1234" would address group 1234 rather
  // than one process.
  std::string group = "-" + std::to_string(sleeper->pid());
  struct Case {
    std::string pid;
    const char* error;
  } cases[] = {
      {"1", "不能结束 PID 1 (系统初始化进程)"},
      {"01", "不能结束 PID 1 (系统初始化进程)"},
      {"-1", "PID 必须是正整数"},
      {group, "PID 必须是正整数"},
      {"0", "PID 必须是正整数"},
      {"", "PID 必须是正整数"},
      {std::to_string(sleeper->pid()) + "; kill -9 -1", "PID 必须是正整数"},
      {"$(reboot)", "PID 必须是正整数"},
  };
  // "01" must get the same answer as "1", so comparing the text with "1" would not be enough to
  // protect init.
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_EQ(kill(c.pid, "force", &status), json({{"error", c.error}})) << c.pid;
    EXPECT_EQ(status, 400) << c.pid;
  }
  // The sleeper's own PID was part of two cases, so its survival shows that neither text took
  // effect.
  EXPECT_FALSE(sleeper->wait(100ms)) << "a refused kill reached the process";

  // This body lacks the session and has a number where the other requests send a string; only the
  // presence of an error is checked, not its wording.
  auto r = call("POST", "/api/v1/process/kill", R"({"pid": 42})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("error")) << r.body;

  int status = 0;
  // 4194304 is 2^22, the highest value Linux allows for pid_max, and PIDs stay below it. The
  // number passes validation, so the failure comes from running kill and gives 500 instead of 400.
  EXPECT_EQ(kill("4194304", "", &status)["error"].is_string(), true);  // no such process: kill's refusal
  EXPECT_EQ(status, 500);
}

TEST_F(ProcessRoutes, PerformanceFiguresAreSane) {
  int status = 0;
  auto data = getJson("/api/v1/process/performance", "", &status)["data"];
  ASSERT_EQ(status, 200) << data.dump();
  const auto& mem = data["mem"];
  // 64 * 1024 kB is 64 MiB. A total given in MB by mistake would fail here: 16 GB would read as
  // 16384, below 65536.
  EXPECT_GT(mem["total"].get<int64_t>(), 64 * 1024);  // kB
  EXPECT_LE(mem["available"].get<int64_t>(), mem["total"].get<int64_t>());
  EXPECT_GT(mem["available"].get<int64_t>(), 0);
  EXPECT_LE(mem["free"].get<int64_t>(), mem["total"].get<int64_t>());
  EXPECT_GE(data["net"]["rxBytes"].get<int64_t>(), 0);
  EXPECT_GE(data["net"]["txBytes"].get<int64_t>(), 0);
  ASSERT_TRUE(data["disk"].is_array());
  bool root = false;
  for (const auto& d : data["disk"]) {
    root = root || d["mountPoint"] == "/";
    EXPECT_TRUE(d["usePercent"].get<std::string>().ends_with("%")) << d.dump();
  }
  EXPECT_TRUE(root) << data["disk"].dump();
  // More than four entries means the label and at least four counters, as in the "cpu" line of
  // /proc/stat. The counters are strings, hence the stoll below.
  ASSERT_GT(data["cpuRaw"].size(), 4u);
  EXPECT_EQ(data["cpuRaw"][0], "cpu");
  EXPECT_GT(std::stoll(data["cpuRaw"][1].get<std::string>()), 0);
}

TEST_F(ProcessRoutes, HistoryWithoutJournalIsTheKernelRing) {
  // This machine keeps no journal: journalctl answers only "-- No entries --".
  int status = 0;
  auto answer = getJson("/api/v1/process/history", "", &status);
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_TRUE(answer["data"].is_array()) << answer.dump();
  // The list may be empty, in which case the loop below checks nothing.
  EXPECT_LE(answer["data"].size(), 100u);
  for (const auto& row : answer["data"]) {
    EXPECT_EQ(row["time"], "System");
    EXPECT_EQ(row["process"], "Kernel");
    EXPECT_NE(row["message"], "-- No entries --");
  }
}

TEST_F(ProcessRoutes, FindByPortNamesThisProcessIpv4BeforeIpv6) {
  test::LoopbackListener v4(AF_INET, 0);
  ASSERT_TRUE(v4.ok());
  // The IPv6 listener takes the number the kernel picked for v4, so one port has two listeners and
  // the answer has to choose.
  test::LoopbackListener v6(AF_INET6, v4.port());
  ASSERT_TRUE(v6.ok());
  test::LoopbackListener v6only(AF_INET6, 0);
  ASSERT_TRUE(v6only.ok());
  // The sockets belong to the test process itself, so its own PID is the expected one. The name
  // checks below depend on the test binary being called handlers_test.
  std::string pid = std::to_string(::getpid());

  auto both = getJson("/api/v1/process/find-by-port", "&port=" + std::to_string(v4.port()));
  ASSERT_EQ(both["found"], true) << both.dump();
  EXPECT_EQ(both["data"]["pid"], pid);
  EXPECT_EQ(both["data"]["name"], "handlers_test");
  EXPECT_EQ(both["data"]["protocol"], "tcp");
  EXPECT_EQ(both["data"]["port"], v4.port());
  EXPECT_NE(both["data"]["command"].get<std::string>().find("handlers_test"), std::string::npos);

  auto six = getJson("/api/v1/process/find-by-port", "&port=" + std::to_string(v6only.port()));
  ASSERT_EQ(six["found"], true) << six.dump();
  EXPECT_EQ(six["data"]["pid"], pid);
  EXPECT_EQ(six["data"]["protocol"], "tcp6");
}

TEST_F(ProcessRoutes, FindByPortAnswersForFreeAndBadPorts) {
  std::string freePort;
  {
    // The inner scope closes the probe before the query, which leaves a port number that was free
    // a moment ago.
    test::LoopbackListener probe(AF_INET, 0);
    ASSERT_TRUE(probe.ok());
    freePort = std::to_string(probe.port());
  }
  int status = 0;
  // A port without a listener is a normal answer, not an error: success stays true and only
  // `found` is false.
  EXPECT_EQ(getJson("/api/v1/process/find-by-port", "&port=" + freePort, &status),
            json({{"success", true}, {"found", false}, {"message", "未找到使用端口 " + freePort + " 的进程"}}));
  EXPECT_EQ(status, 200);

  // These cases carry the whole query string, because getJson would add a session even where the
  // case needs it absent. 0 and 65536 lie just outside the valid range on either side.
  struct Case {
    std::string query;
    const char* message;
  } cases[] = {
      {"?sessionId=" + session_, "sessionId 和 port 参数必填"},
      {"?port=22", "sessionId 和 port 参数必填"},
      {"?sessionId=" + session_ + "&port=0", "端口号无效，必须在 1-65535 之间"},
      {"?sessionId=" + session_ + "&port=65536", "端口号无效，必须在 1-65535 之间"},
      {"?sessionId=" + session_ + "&port=http", "端口号无效，必须在 1-65535 之间"},
      {"?sessionId=" + session_ + "&port=-22", "端口号无效，必须在 1-65535 之间"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/api/v1/process/find-by-port" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"success", false}, {"message", c.message}})) << c.query;
  }
  // Port 22 passes validation here, so the unknown session is what fails, with 500 instead of 400.
  auto r = call("GET", "/api/v1/process/find-by-port?sessionId=nope&port=22");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"success", false}, {"message", "执行查询失败: 会话不存在"}}));
}

TEST_F(ProcessRoutes, ListingRoutesNeedAKnownSession) {
  for (const char* route : {"/api/v1/process/list", "/api/v1/process/performance", "/api/v1/process/startup",
                            "/api/v1/process/history"}) {
    auto missing = call("GET", route);
    EXPECT_EQ(missing.status, 400) << route;
    EXPECT_EQ(json::parse(missing.body, nullptr, false), json({{"error", "Session ID required"}})) << route;
    auto unknown = call("GET", std::string(route) + "?sessionId=nope");
    EXPECT_EQ(unknown.status, 500) << route;
    auto body = json::parse(unknown.body, nullptr, false);
    // Only the ending is compared, which leaves each route free to put its own text in front.
    EXPECT_TRUE(body["error"].get<std::string>().ends_with("会话不存在")) << route << " " << unknown.body;
  }
}

}  // namespace
}  // namespace keldaro::server

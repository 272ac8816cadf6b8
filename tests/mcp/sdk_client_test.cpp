// The agent endpoint driven by the official MCP client, against the whole API and a real sshd:
// what an agent sees, through the SDK's own handshake, session handling and result parsing.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/account_files.h"
#include "support/mcp_sdk_client.h"
#include "support/running_api.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace keldaro::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kToken[] = "mcp-test-token";
constexpr int kWebPort = 5173;

// Gives each test its own sshd, API, SSH session and SDK client. Remote files are planted and
// looked at directly on disk through AccountFiles, which SetUp points at the home of the sshd
// account.
class McpThroughSdk : public ::testing::Test, protected test::AccountFiles {
 protected:
  // Each step needs the one before: the API logs in to the running sshd, the login yields the
  // session id the tools ask for, and the agent connects to the API last. A fatal failure here
  // skips the test body, but TearDown still runs.
  void SetUp() override {
    sshd_ = test::SshServer::start();
    ASSERT_TRUE(sshd_);
    use(sshd_->homeDir(), sshd_->user());
    auto cfg = std::make_shared<config::Config>(config::defaultConfig());
    cfg->auth.apiToken = kToken;
    cfg->ssh.keepAlive = false;
    cfg->server.webPort = kWebPort;  // the front end's port: the human's routes trust it
    api_ = std::make_unique<test::RunningApi>(cfg);
    auto connected = json::parse(api_->call("POST", "/api/v1/ssh/connect",
                                            json{{"host", sshd_->host()},
                                                 {"port", sshd_->port()},
                                                 {"username", sshd_->user()},
                                                 {"password", sshd_->password()}}
                                                .dump())
                                     .body,
                                 nullptr, false);
    ASSERT_EQ(connected["success"], true) << connected.dump();
    session_ = connected["data"]["sessionId"];
    agent_ = std::make_unique<test::McpSdkClient>(api_->url("/mcp"));
    // A text here tells why the client cannot be used, so it is checked before the handshake is
    // tried.
    ASSERT_EQ(agent_->problem(), "");
    json hello = agent_->connect();
    ASSERT_EQ(hello.value("ok", false), true) << hello.dump();
    hello_ = hello;
  }
  void TearDown() override {
    // agent_ is still null when SetUp stopped before creating it. A close that fails counts as a
    // failure of the test.
    if (agent_) EXPECT_EQ(agent_->close().value("ok", false), true);
  }

  // Passes the arguments on untouched, so a test can send a wrong type or leave a parameter out.
  test::McpSdkClient::ToolText tool(const std::string& name, const json& arguments) {
    return agent_->callText(name, arguments);
  }
  // A route of the human at the front end: the token and the front end's own origin.
  json human(const std::string& path, const json& body) {
    auto r = api_->call("POST", path, body.dump(), {{"Origin", "http://localhost:" + std::to_string(kWebPort)}});
    return json::parse(r.body, nullptr, false);
  }
  json readWindow(const std::string& window) {
    auto r = tool("cmd_window_read", {{"windowId", window}});
    EXPECT_FALSE(r.isError) << r.text;
    return json::parse(r.text, nullptr, false);
  }

  // The order of these members matters. chdir_ is built from dir_ and destroyed before it, and the
  // client goes before the API, which goes before the sshd it is connected to.
  test::TempDir dir_;
  test::ScopedChdir chdir_{dir_.path()};
  std::unique_ptr<test::SshServer> sshd_;
  std::unique_ptr<test::RunningApi> api_;
  std::string session_;
  std::unique_ptr<test::McpSdkClient> agent_;
  json hello_;
};

TEST_F(McpThroughSdk, HandshakeSettlesOnTheNewestRevisionWithOneSession) {
  EXPECT_EQ(hello_["protocolVersion"], "2025-11-25");
  EXPECT_EQ(hello_["server"], json({{"name", "Keldaro MCP Server"}, {"version", "1.0.0"}}));
  EXPECT_EQ(hello_["capabilities"]["tools"]["listChanged"], true);
  // Expects the prefix and then 36 hex digits and hyphens, the length of a UUID in text form.
  EXPECT_TRUE(std::regex_match(hello_["sessionId"].get<std::string>(), std::regex("mcp-session-[0-9a-f-]{36}")));
}

TEST_F(McpThroughSdk, ListsTheTwentyToolsByNameWithTheirParameters) {
  json list = agent_->listTools();
  ASSERT_TRUE(list.contains("tools")) << list.dump();
  // The rows stand in name order, the order in which the server lists its tools, so row i is
  // compared with tool i. A new tool has to be put in at its sorted place.
  struct Want {
    const char* name;
    std::vector<std::string> required;
    std::vector<std::string> optional;
  } want[] = {
      {"cmd_window_create", {"sessionId"}, {}},
      {"cmd_window_delete", {"windowId"}, {}},
      {"cmd_window_exec", {"windowId", "command"}, {}},
      {"cmd_window_list", {}, {}},
      {"cmd_window_read", {"windowId"}, {"fromOffset"}},
      {"sftp_download", {"sessionId", "remotePath", "localPath"}, {}},
      {"sftp_ls", {"sessionId"}, {"path"}},
      {"sftp_mkdir", {"sessionId", "path"}, {}},
      {"sftp_read", {"sessionId", "path"}, {}},
      {"sftp_rename", {"sessionId", "oldPath", "newPath"}, {}},
      {"sftp_rm", {"sessionId", "path"}, {}},
      {"sftp_stat", {"sessionId", "path"}, {}},
      {"sftp_transfer_status", {"taskId"}, {}},
      {"sftp_upload", {"sessionId", "localPath", "remotePath"}, {"overwrite"}},
      {"sftp_write", {"sessionId", "path", "content"}, {}},
      {"ssh_exec", {"sessionId", "command"}, {}},
      {"ssh_list_sessions", {}, {}},
      {"terminal_list", {}, {}},
      {"terminal_read", {"terminalId"}, {"fromOffset"}},
      {"terminal_write", {"terminalId", "input"}, {}},
  };
  const json& tools = list["tools"];
  // Fatal on purpose: the loop below indexes want by the number of tools received and would run
  // past its end if there were more.
  ASSERT_EQ(tools.size(), std::size(want));
  // Every tool carries the same hints, even those that only read, such as sftp_ls.
  const json defaults = {{"readOnlyHint", false}, {"destructiveHint", true}, {"idempotentHint", false}, {"openWorldHint", true}};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const json& t = tools[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(t["name"], want[i].name);
    EXPECT_FALSE(t["description"].get<std::string>().empty());
    EXPECT_EQ(t["annotations"], defaults);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    // A tool without required parameters leaves the key out; the default turns that into an empty
    // list, which equals the empty row in want.
    EXPECT_EQ(t["inputSchema"].value("required", json::array()), json(want[i].required));
    std::vector<std::string> params;
    for (const auto& [name, schema] : t["inputSchema"]["properties"].items()) {
      params.push_back(name);
      // overwrite is the only boolean. fromOffset is declared as a string too, which is why the
      // terminal test sends "-5" and not -5.
      EXPECT_EQ(schema["type"], name == "overwrite" ? "boolean" : "string") << name;
      EXPECT_FALSE(schema["description"].get<std::string>().empty()) << name;
    }
    std::vector<std::string> all = want[i].required;
    all.insert(all.end(), want[i].optional.begin(), want[i].optional.end());
    // Both sides are sorted because declaration order is lost in parsing: cmd_window_exec declares
    // windowId, command but yields command, windowId here.
    std::ranges::sort(all);
    std::ranges::sort(params);
    EXPECT_EQ(params, all);
  }
  // Counting from 0, place 16 is ssh_list_sessions; the index moves when a tool is added before
  // it.
  EXPECT_EQ(tools[16]["description"], "List all active SSH sessions");
}

TEST_F(McpThroughSdk, ExecReportsExitCodeAndBothOutputs) {
  // A command that fails is still a successful tool call, so isError stays false and the code is
  // in the text. The stderr part appears only when something was written there. A shell killed by
  // TERM, signal 15, reports 128 + 15 = 143.
  struct Case {
    const char* command;
    const char* text;
  } cases[] = {
      {"printf a; printf b >&2; exit 3", "exit_code: 3\nstdout:\na\nstderr:\nb"},
      {"true", "exit_code: 0\nstdout:\n"},
      {"echo '<&>'; kill -TERM $$", "exit_code: 143\nstdout:\n<&>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = tool("ssh_exec", {{"sessionId", session_}, {"command", c.command}});
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
  auto unknown = tool("ssh_exec", {{"sessionId", "ssh_999"}, {"command", "true"}});
  EXPECT_TRUE(unknown.isError);
  EXPECT_EQ(unknown.text, "session not found");
  // A number is not taken as a session id, so the reply is the one for missing arguments and not
  // "session not found".
  auto typed = tool("ssh_exec", {{"sessionId", 1}, {"command", "true"}});
  EXPECT_EQ(typed.text, "sessionId and command are required");
  auto sessions = json::parse(tool("ssh_list_sessions", json::object()).text);
  // The one session is the login made in SetUp.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], session_);
}

// A file of `size` bytes of a repeating pattern.
fs::path makeLocalFile(const fs::path& path, std::size_t size) {
  std::string block(1 << 16, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 23);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t left = size; left > 0;) {
    // The last block may be shorter: 10485759 bytes are 159 full blocks and one of 65535.
    std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

TEST_F(McpThroughSdk, UploadsBelowTheThresholdInTheCallAndFromItInTheBackground) {
  constexpr std::size_t kThreshold = 10485760;
  fs::path small = makeLocalFile(dir_.path() / "small.bin", kThreshold - 1);
  auto done = tool("sftp_upload", {{"sessionId", session_}, {"localPath", small.string()}, {"remotePath", "~/small.bin"}});
  EXPECT_FALSE(done.isError) << done.text;
  EXPECT_EQ(done.text, "Upload completed: " + small.string() + " -> ~/small.bin (10485759 bytes)");
  // The size is read from the account's home on this machine, not asked through another tool.
  EXPECT_EQ(fs::file_size(at("small.bin")), kThreshold - 1);

  fs::path large = makeLocalFile(dir_.path() / "large.bin", kThreshold);
  auto started = tool("sftp_upload", {{"sessionId", session_}, {"localPath", large.string()}, {"remotePath", "~/large.bin"}});
  ASSERT_FALSE(started.isError) << started.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(started.text, m,
                               std::regex(R"(Upload started \(async\): taskId=(mcp_upload_\d+), file=large\.bin, size=10485760 bytes\. )"
                                          R"(Use sftp_transfer_status to check progress\.)")))
      << started.text;
  const std::string task = m[1];
  json status;
  // Each poll stores its reply in status, so the checks after the wait look at the last one. A
  // failed task ends the wait as well and is then printed by the first check.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        status = json::parse(tool("sftp_transfer_status", {{"taskId", task}}).text, nullptr, false);
        return status.value("status", "") != "processing";
      },
      60s));
  EXPECT_EQ(status["status"], "completed") << status.dump();
  EXPECT_EQ(status["transferred"], kThreshold);
  EXPECT_EQ(status["progress"], 100);
  EXPECT_EQ(status["speed"], "");
  EXPECT_EQ(status["direction"], "upload");
  EXPECT_EQ(status["name"], "large.bin");
  EXPECT_EQ(fs::file_size(at("large.bin")), kThreshold);

  // Onto what is there now, without overwrite (the text "true" is no true).
  auto refused = tool("sftp_upload", {{"sessionId", session_}, {"localPath", large.string()},
                                      {"remotePath", "~/large.bin"}, {"overwrite", "true"}});
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.text, "remote file already exists: ~/large.bin (set overwrite=true to replace it)");
  auto unknown = tool("sftp_transfer_status", {{"taskId", "mcp_upload_1"}});
  EXPECT_TRUE(unknown.isError);
  EXPECT_EQ(unknown.text, "task not found");
}

TEST_F(McpThroughSdk, FailedDownloadLeavesTheOldLocalFile) {
  plant("notes.txt", "remote content\n");
  makeDir("folder");
  // The folder "out" does not exist yet; the first download has to create it.
  fs::path local = dir_.path() / "out" / "notes.txt";
  auto fresh = tool("sftp_download", {{"sessionId", session_}, {"remotePath", "~/notes.txt"}, {"localPath", local.string()}});
  EXPECT_FALSE(fresh.isError) << fresh.text;
  // "remote content" and its newline make 15 bytes.
  EXPECT_EQ(fresh.text, "Download completed: ~/notes.txt -> " + local.string() + " (15 bytes)");

  // The unnamed stream closes at the end of this statement, so the text is on disk before the next
  // download starts.
  std::ofstream(local, std::ios::binary) << "precious local copy";
  // Two different failures: the folder exists but cannot be read as a file, the other path does
  // not exist at all. Neither may touch the local copy.
  for (const char* remote : {"~/folder", "~/missing.txt"}) {
    SCOPED_TRACE(remote);
    auto failed = tool("sftp_download", {{"sessionId", session_}, {"remotePath", remote}, {"localPath", local.string()}});
    EXPECT_TRUE(failed.isError) << failed.text;
    std::ifstream in(local, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious local copy");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(local.parent_path())) names.push_back(e.path().filename());
    // Comparing the whole listing catches a leftover under whatever name it was written.
    EXPECT_EQ(names, std::vector<std::string>{"notes.txt"}) << "no temporary left behind";
  }
}

TEST_F(McpThroughSdk, CommandWindowsYieldToTheHumanWhoTakesThemOver) {
  auto created = tool("cmd_window_create", {{"sessionId", session_}});
  ASSERT_FALSE(created.isError) << created.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(created.text, m,
                               std::regex(R"(Window created: windowId=(cw_\d+)\. Use cmd_window_exec to run commands )"
                                          R"(and cmd_window_read to view output\.)")));
  const std::string window = m[1];
  // The subshell sets the exit code to 4 without ending the window's own shell. $(pwd) is there so
  // that "in-/tmp" can only come from running the command, since an echo of the typed line would
  // show "in-$(pwd)".
  auto sent = tool("cmd_window_exec", {{"windowId", window}, {"command", "cd /tmp && echo in-$(pwd); (exit 4)"}});
  EXPECT_EQ(sent.text, "Command sent to " + window + " (async). Call cmd_window_read with windowId=" + window +
                           " to view output and check completion.");
  json read;
  // The default true keeps the wait going when the field is absent. The assignment keeps the last
  // reading for the checks that follow.
  ASSERT_TRUE(test::waitUntil([&] { return (read = readWindow(window)).value("running", true) == false; }, 20s));
  EXPECT_EQ(read["exitCode"], 4);
  EXPECT_NE(read["output"].get<std::string>().find("in-/tmp"), std::string::npos) << read.dump();
  EXPECT_EQ(read["takeover"], false);
  EXPECT_EQ(read["aiWriteAllowed"], true);
  // The notice is present only while a human holds the window.
  EXPECT_FALSE(read.contains("notice"));

  const std::string notice = "人工已接管该窗口；AI 不得输入或删除，仍可读取输出。";
  ASSERT_EQ(human("/api/v1/cmdwindow/takeover", {{"windowId", window}, {"takeover", true}})["success"], true);
  // If this command got through, it would leave a file in the remote home; its absence is checked
  // near the end of the test.
  auto refusedExec = tool("cmd_window_exec", {{"windowId", window}, {"command", "touch ~/should-not-exist"}});
  EXPECT_TRUE(refusedExec.isError);
  EXPECT_EQ(refusedExec.text, notice);
  auto refusedDelete = tool("cmd_window_delete", {{"windowId", window}});
  EXPECT_TRUE(refusedDelete.isError);
  EXPECT_EQ(refusedDelete.text, notice);
  // Reading stays allowed during a takeover; only input and deletion are refused. The window list
  // repeats the same flag and notice, so an agent can learn of it without trying to write.
  json held = readWindow(window);
  EXPECT_EQ(held["takeover"], true);
  EXPECT_EQ(held["aiWriteAllowed"], false);
  EXPECT_EQ(held["notice"], notice);
  json listed = json::parse(tool("cmd_window_list", json::object()).text);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["takeover"], true);
  EXPECT_EQ(listed[0]["notice"], notice);

  // Handing the window back restores the agent's access to the same window. The file is looked for
  // only after this, so a command that was merely held back and sent on release could show up as
  // well.
  ASSERT_EQ(human("/api/v1/cmdwindow/takeover", {{"windowId", window}, {"takeover", false}})["success"], true);
  EXPECT_FALSE(tool("cmd_window_exec", {{"windowId", window}, {"command", "true"}}).isError);
  EXPECT_FALSE(fs::exists(at("should-not-exist"))) << "nothing was typed while the human held the window";
  EXPECT_EQ(tool("cmd_window_delete", {{"windowId", window}}).text, "Window deleted: " + window);
  // A deleted window is an error for the reader, not an empty output.
  auto gone = tool("cmd_window_read", {{"windowId", window}});
  EXPECT_TRUE(gone.isError);
  EXPECT_EQ(gone.text, "window not found: " + window);
}

TEST_F(McpThroughSdk, TerminalTakesAgentInputOnlyWhileTheHumanAllowsIt) {
  test::WsClient shell;
  // The human's shell opens over the WebSocket with the front end's origin. Its first message
  // names the terminal, and that id is what the agent's tools and the permission route take.
  ASSERT_TRUE(shell.connect(api_->port(), "/ws/ssh?sessionId=" + session_,
                            {{"Origin", "http://localhost:" + std::to_string(kWebPort)}}));
  auto first = shell.read();
  ASSERT_TRUE(first);
  const std::string terminal = json::parse(first->data)["terminalId"];

  json terminals = json::parse(tool("terminal_list", json::object()).text);
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0]["terminalId"], terminal);
  // A new terminal refuses agent input until the human allows it.
  EXPECT_EQ(terminals[0]["aiWriteAllowed"], false);

  const std::string refusedText = "AI write not authorized for terminal: " + terminal;
  // The input is sent as typed, so it needs its own newline for the shell to run the line.
  auto write = [&](const std::string& input) { return tool("terminal_write", {{"terminalId", terminal}, {"input", input}}); };
  auto refused = write("echo agent-$((6*7))\n");
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.text, refusedText);

  ASSERT_EQ(human("/api/v1/terminal/permission", {{"terminalId", terminal}, {"allow", true}})["success"], true);
  // The same line that was refused before. The sum is left for the shell to work out: the typed
  // text holds "$((6*7))", so finding "agent-42" proves that the line ran and was not just echoed.
  auto accepted = write("echo agent-$((6*7))\n");
  EXPECT_FALSE(accepted.isError) << accepted.text;
  EXPECT_EQ(accepted.text, "Input sent to authorized terminal");
  json out;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        // A negative offset is accepted and cannot mean the last five characters, because
        // "agent-42" alone has eight. Text that is no number is refused below.
        out = json::parse(tool("terminal_read", {{"terminalId", terminal}, {"fromOffset", "-5"}}).text, nullptr, false);
        return out.value("output", "").find("agent-42") != std::string::npos;
      },
      20s))
      << out.dump();
  EXPECT_EQ(out["aiWriteAllowed"], true);
  auto bad = tool("terminal_read", {{"terminalId", terminal}, {"fromOffset", "abc"}});
  EXPECT_TRUE(bad.isError);
  EXPECT_EQ(bad.text, "invalid fromOffset");

  // Withdrawing the permission takes effect on the next write, and the reply is the same as for a
  // terminal that was never allowed.
  ASSERT_EQ(human("/api/v1/terminal/permission", {{"terminalId", terminal}, {"allow", false}})["success"], true);
  auto revoked = write("echo again\n");
  EXPECT_TRUE(revoked.isError);
  EXPECT_EQ(revoked.text, refusedText);
  shell.close();
}

}  // namespace
}  // namespace keldaro::mcp

/*
 * Checks the SSH, SFTP, command window and terminal tools at the level of their declarations,
 * argument checks and answer texts. The first test fills a table by hand without opening a
 * connection. The others run on ToolTest, whose SetUp starts a live sshd and registers the tools;
 * their calls go through call(), ok() or failure(), and the returned text is compared whole. A
 * changed word, key order or line break in a tool's answer therefore breaks a test here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace keldaro::mcp {
namespace {

using nlohmann::json;

TEST(ToolTableOfTheServer, HoldsTheTwentyToolsWithTheirRequiredLists) {
  // Bound to nothing that is called: only the declarations are read.
  auto env = test::ConnectedManager::start({.connect = false});
  // A plain EXPECT would let the test go on and dereference an empty env in the registrations
  // below.
  ASSERT_TRUE(env);
  // Declared before the table, so they are destroyed after it and outlive whatever its handlers
  // refer to.
  transfer::TransferRegistry transfers;
  ssh::TaskGroup uploads;
  ToolTable tools;
  registerSSHTools(tools, env->manager());
  registerFileTools(tools, env->manager(), transfers, uploads);
  registerCmdWindowTools(tools, env->manager().CmdWindows());
  registerTerminalTools(tools, env->manager());
  ASSERT_EQ(tools.size(), 20u);
  std::string names;
  // Joining the names, each followed by a space, lets one comparison show a missing, extra or
  // renamed tool by name; the expected text ends in a space for the same reason.
  for (const Tool* t : tools.sortedByName()) names += t->name + " ";
  EXPECT_EQ(names,
            "cmd_window_create cmd_window_delete cmd_window_exec cmd_window_list cmd_window_read sftp_download "
            "sftp_ls sftp_mkdir sftp_read sftp_rename sftp_rm sftp_stat sftp_transfer_status sftp_upload "
            "sftp_write ssh_exec ssh_list_sessions terminal_list terminal_read terminal_write ");
  // Comparing the dumped text pins the order of the required names as well as their presence.
  EXPECT_EQ(declaration(*tools.find("sftp_ls"))["inputSchema"]["required"].dump(), R"(["sessionId"])");
  auto upload = declaration(*tools.find("sftp_upload"))["inputSchema"];
  EXPECT_EQ(upload["required"].dump(), R"(["sessionId","localPath","remotePath"])");
  EXPECT_EQ(upload["properties"]["overwrite"]["type"], "boolean");
  // A tool with no mandatory argument leaves the key out instead of declaring an empty list.
  EXPECT_FALSE(declaration(*tools.find("ssh_list_sessions"))["inputSchema"].contains("required"));
}

class SessionToolsTest : public ToolTest {};

TEST_F(SessionToolsTest, EveryToolNamesItsMissingValues) {
  const json withSession = {{"sessionId", session()}};
  struct Case {
    const char* tool;
    json args;
    const char* want;
  };
  // A row spoils a required value by leaving it out, giving it the wrong type, null or empty text,
  // or sending an array in place of the object. The answer names the full set whichever value is
  // at fault. Ids such as "cw_1" and "t" belong to nothing open, so these rows also show that
  // arguments are checked before the window or terminal is looked up.
  const Case cases[] = {
      {"ssh_exec", json::object(), "sessionId and command are required"},
      {"ssh_exec", json::array({session(), "true"}), "sessionId and command are required"},
      {"ssh_exec", {{"sessionId", 1}, {"command", "true"}}, "sessionId and command are required"},
      {"ssh_exec", {{"sessionId", session()}, {"command", ""}}, "sessionId and command are required"},
      {"sftp_ls", json::object(), "sessionId is required"},
      {"sftp_ls", json::array({session()}), "sessionId is required"},
      {"sftp_read", withSession, "sessionId and path are required"},
      {"sftp_write", {{"path", "x"}, {"content", "y"}}, "sessionId and path are required"},
      {"sftp_mkdir", withSession, "sessionId and path are required"},
      {"sftp_rm", {{"sessionId", session()}, {"path", 5}}, "sessionId and path are required"},
      {"sftp_rename", {{"sessionId", session()}, {"oldPath", "a"}}, "sessionId, oldPath, and newPath are required"},
      {"sftp_stat", withSession, "sessionId and path are required"},
      {"sftp_upload", {{"sessionId", session()}, {"localPath", "/etc/hostname"}},
       "sessionId, localPath, and remotePath are required"},
      {"sftp_download", {{"sessionId", session()}, {"remotePath", "x"}, {"localPath", nullptr}},
       "sessionId, remotePath, and localPath are required"},
      {"sftp_transfer_status", json::object(), "taskId is required"},
      {"cmd_window_create", json::object(), "sessionId is required"},
      {"cmd_window_exec", {{"windowId", "cw_1"}}, "windowId and command are required"},
      {"cmd_window_read", {{"windowId", true}}, "windowId is required"},
      {"cmd_window_delete", json::object(), "windowId is required"},
      {"terminal_read", json::object(), "terminalId is required"},
      {"terminal_write", {{"terminalId", "t"}}, "terminalId and input are required"},
      {"terminal_write", {{"terminalId", "t"}, {"input", 1}}, "terminalId and input are required"},
      {"terminal_write", {{"input", "ls\n"}}, "terminalId and input are required"},
  };
  for (const Case& c : cases) {
    // Several rows share a tool name, so the arguments are needed to tell which one failed.
    SCOPED_TRACE(fmt::format("{} {}", c.tool, c.args.dump()));
    ToolResult r = call(c.tool, c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.want);
  }
}

TEST_F(SessionToolsTest, ExecReportsStatusAndBothStreams) {
  struct Case {
    const char* command;
    const char* want;
  };
  // Standard output is copied as it came, and a line feed goes before "stderr:" when that section
  // exists. So "printf a" gives "a\nstderr:", while "echo a", which ends its own line, leaves a
  // blank line between. A command killed by a signal reports 128 plus its number: SIGTERM is 15,
  // hence 143.
  const Case cases[] = {
      {"printf a; echo b >&2; exit 3", "exit_code: 3\nstdout:\na\nstderr:\nb\n"},
      {"echo a; echo b >&2", "exit_code: 0\nstdout:\na\n\nstderr:\nb\n"},
      {"true", "exit_code: 0\nstdout:\n"},  // no standard-error section when it is empty
      {"kill -TERM $$", "exit_code: 143\nstdout:\n"},
      {"printf '<&>'", "exit_code: 0\nstdout:\n<&>"},  // escaping is the transport's, not the tool's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ok("ssh_exec", {{"sessionId", session()}, {"command", c.command}}), c.want);
  }
  // A command that exits non-zero is still a successful call; an unknown session makes the call
  // itself fail.
  EXPECT_EQ(failure("ssh_exec", {{"sessionId", "ssh_999"}, {"command", "true"}}), "session not found");
}

TEST_F(SessionToolsTest, ListSessionsGivesAlphabeticalKeysAndAnEmptyArray) {
  auto records = manager().ListSessions();
  ASSERT_EQ(records.size(), 1u);
  const ssh::SessionRecord& s = records[0];
  // The expected text is built from the manager's own record because port and time change from run
  // to run. Doubled braces stand for single ones in the format string. The values go in unescaped,
  // so this holds only while none of them needs JSON escaping.
  EXPECT_EQ(ok("ssh_list_sessions", json::object()),
            fmt::format(R"([{{"connectedAt":{},"homeDir":"{}","host":"{}","id":"{}","port":{},"username":"{}"}}])",
                        s.connectedAt, s.homeDir, s.host, s.id, s.port, s.username));
  EXPECT_EQ(s.homeDir, home().string());
  // With the only session gone the answer must be an empty array, not null. The arguments are an
  // array this time, which a tool that needs none accepts.
  ASSERT_TRUE(manager().Disconnect(session()));
  EXPECT_EQ(ok("ssh_list_sessions", json::array()), "[]");
}

}  // namespace
}  // namespace keldaro::mcp

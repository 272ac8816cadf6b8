#include "ssh/records_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace keldaro::ssh {
namespace {

TEST(RecordsJson, WindowKeysInFieldOrderWithNullExitCodeAndNoEmptyNotice) {
  CmdWindowInfo w{.id = "cw_1", .sessionId = "ssh_1", .lastActivity = 1700000000, .bytes = 12, .aiWriteAllowed = true};
  EXPECT_EQ(toJson(w).dump(),
            R"({"id":"cw_1","sessionId":"ssh_1","running":false,"exitCode":null,"lastActivity":1700000000,)"
            R"("bytes":12,"takeover":false,"aiWriteAllowed":true})");
  w.exitCode = 0;  // a status of 0 is a value, not "unset"
  w.takeover = true;
  w.aiWriteAllowed = false;
  w.notice = cmdWindowTakeoverNotice;
  auto j = toJson(w);
  EXPECT_EQ(j["exitCode"], 0);
  EXPECT_EQ(j.back(), cmdWindowTakeoverNotice);
  EXPECT_EQ(std::prev(j.end()).key(), "notice");
}

TEST(RecordsJson, TerminalRecordsKeysInFieldOrder) {
  EXPECT_EQ(toJson(TerminalInfo{.terminalId = "ab", .sessionId = "ssh_2", .bytes = 3, .aiWriteAllowed = true}).dump(),
            R"({"terminalId":"ab","sessionId":"ssh_2","bytes":3,"aiWriteAllowed":true})");
  EXPECT_EQ(toJson(TerminalOutput{.output = "x\n", .nextOffset = 9}).dump(),
            R"({"output":"x\n","nextOffset":9,"aiWriteAllowed":false})");
}

}  // namespace
}  // namespace keldaro::ssh

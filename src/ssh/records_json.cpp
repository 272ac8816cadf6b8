#include "ssh/records_json.h"

#include <nlohmann/json.hpp>

namespace keldaro::ssh {

using nlohmann::ordered_json;

ordered_json toJson(const CmdWindowInfo& info) {
  ordered_json j{{"id", info.id},
                 {"sessionId", info.sessionId},
                 {"running", info.running},
                 {"exitCode", info.exitCode ? ordered_json(*info.exitCode) : ordered_json(nullptr)},
                 {"lastActivity", info.lastActivity},
                 {"bytes", info.bytes},
                 {"takeover", info.takeover},
                 {"aiWriteAllowed", info.aiWriteAllowed}};
  if (!info.notice.empty()) j["notice"] = info.notice;
  return j;
}

ordered_json toJson(const TerminalInfo& info) {
  return {{"terminalId", info.terminalId},
          {"sessionId", info.sessionId},
          {"bytes", info.bytes},
          {"aiWriteAllowed", info.aiWriteAllowed}};
}

ordered_json toJson(const TerminalOutput& output) {
  return {{"output", output.output}, {"nextOffset", output.nextOffset}, {"aiWriteAllowed", output.aiWriteAllowed}};
}

}  // namespace keldaro::ssh

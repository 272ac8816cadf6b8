/*
 * Feeds raw JSON text to the protocol layer and checks the answers, without a transport or a
 * session. Each message goes through classify, which sorts it into a kind; requests then go to
 * McpServer::answer, which serves a small table of sample tools. Answers are parsed where only
 * values count and compared as text where key order, escapes or absent fields count.
 */
#include "mcp/protocol.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/tool.h"

namespace keldaro::mcp {
namespace {

using nlohmann::json;

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; a wrongly
// classified message is reported and still answered.
std::string call(const McpServer& server, const std::string& message) {
  Incoming in = classify(message);
  EXPECT_EQ(in.kind, Incoming::Kind::Request) << message;
  return server.answer(in);
}

// The tools are added as zeta, alpha, broken, so a list sorted by name cannot come from the order
// of adding. alpha mixes required and optional parameters and echoes what its handler received:
// "s1+" means session s1 with overwrite set.
McpServer sampleServer() {
  ToolTable tools;
  tools.add({"zeta", "Last by name", {}, [](const ToolArgs&) { return toolText("z"); }});
  tools.add({"alpha",
             "First <by> name & more",
             {{"path", ParamType::String, false, "Where"},
              {"sessionId", ParamType::String, true, "Which"},
              {"overwrite", ParamType::Boolean, false, "Replace?"},
              {"command", ParamType::String, true, "What"}},
             [](const ToolArgs& args) {
               // A sessionId that is absent and one that is not a string both read as empty, so
               // one check covers both.
               if (args.string("sessionId").empty()) return toolError("sessionId is required");
               return toolText(args.string("sessionId") + (args.flag("overwrite") ? "+" : "-"));
             }});
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit a tool's handler.
  tools.add({"broken", "Throws", {}, [](const ToolArgs&) -> ToolResult { throw std::runtime_error("bug"); }});
  return McpServer(std::move(tools));
}

TEST(McpProtocol, ToolListIsSortedByNameWithSchemasInDeclarationOrder) {
  McpServer server = sampleServer();
  json answer = json::parse(call(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  const json& tools = answer["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "alpha");
  EXPECT_EQ(tools[1]["name"], "broken");
  EXPECT_EQ(tools[2]["name"], "zeta");
  // Key order matters to nobody but readers; the text shows it and the escapes of < > &.
  std::string text = call(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Has to be checked on the text, since json sorts object keys when parsing. The properties keep
  // their declared order, path first, and "required" lists sessionId before command for the same
  // reason.
  EXPECT_NE(text.find(R"({"name":"alpha","description":"First \u003cby\u003e name \u0026 more","inputSchema":{"type":"object",)"
                      R"("properties":{"path":{"type":"string","description":"Where"},"sessionId":{"type":"string",)"
                      R"("description":"Which"},"overwrite":{"type":"boolean","description":"Replace?"},"command":)"
                      R"({"type":"string","description":"What"}},"required":["sessionId","command"]},"annotations":)"
                      R"({"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}})"),
            std::string::npos)
      << text;
  // A tool without parameters has empty properties and no "required" key at all.
  EXPECT_EQ(tools[2]["inputSchema"], json::parse(R"({"type":"object","properties":{}})"));
}

TEST(McpProtocol, ToolCallsAnswerOneTextFlaggedOnFailure) {
  McpServer server = sampleServer();
  struct Case {
    const char* params;
    const char* result;
  } cases[] = {
      {R"({"name":"alpha","arguments":{"sessionId":"s1","overwrite":true}})",
       R"({"content":[{"type":"text","text":"s1+"}]})"},
      // Only the literal true is true; only strings are strings; only an object holds arguments.
      {R"({"name":"alpha","arguments":{"sessionId":"s1","overwrite":"true"}})",
       R"({"content":[{"type":"text","text":"s1-"}]})"},
      {R"({"name":"alpha","arguments":{"sessionId":1}})",
       R"({"content":[{"type":"text","text":"sessionId is required"}],"isError":true})"},
      {R"({"name":"alpha","arguments":["s1"]})",
       R"({"content":[{"type":"text","text":"sessionId is required"}],"isError":true})"},
      {R"({"name":"alpha"})", R"({"content":[{"type":"text","text":"sessionId is required"}],"isError":true})"},
      {R"({"name":"broken","arguments":{}})",
       R"({"content":[{"type":"text","text":"internal error: bug"}],"isError":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    std::string answer = call(server, std::string(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":)") + c.params + "}");
    // The whole answer is compared, so success must carry no isError field and the text id "c"
    // must come back unchanged. A failing or throwing tool still gives a result, not a JSON-RPC
    // error.
    EXPECT_EQ(answer, std::string(R"({"jsonrpc":"2.0","id":"c","result":)") + c.result + "}");
  }
}

TEST(McpProtocol, ClassifiesMessagesBeforeAnythingRuns) {
  using Kind = Incoming::Kind;
  // The close cases: a fractional id is accepted but an object is not; an id without method or
  // error is invalid; a bare string is good JSON but no message; an empty array already counts as
  // a batch; an empty body is a parse error.
  struct Case {
    const char* body;
    Kind kind;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", Kind::Request},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Kind::Request},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::Notification},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"no"}})", Kind::Response},
      {R"({"jsonrpc":"2.0","id":4})", Kind::InvalidRequest},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", Kind::InvalidRequest},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", Kind::InvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":"x"})", Kind::InvalidRequest},
      {R"("ping")", Kind::InvalidRequest},
      {R"([])", Kind::Batch},
      {"", Kind::ParseError},
      {R"({"jsonrpc":"2.0",})", Kind::ParseError},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.body).kind, c.kind) << c.body;
  EXPECT_TRUE(classify(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})").isInitialize());
  EXPECT_FALSE(classify(R"({"jsonrpc":"2.0","method":"initialize"})").isInitialize()) << "a notification starts nothing";
}

}  // namespace
}  // namespace keldaro::mcp

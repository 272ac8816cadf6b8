/*
 * Sends requests over HTTP to the command window and terminal permission handlers and compares the
 * status and the exact body text of the answers. One window is opened directly on the manager,
 * then a table of requests runs against it in order, so the rows share that window's state: not
 * taken over, taken over, given back, closed. A second window, opened after the table, covers the
 * successful output read.
 */
#include "handlers/cmdwindow.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ssh/manager.h"
#include "support/connected_manager.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace keldaro::handlers {
namespace {

TEST(CmdWindowRoutes, AnswerWithTheirEnvelopes) {
  auto env_ = test::ConnectedManager::start();
  ASSERT_TRUE(env_);
  const std::string session_ = env_->session();
  auto windows = [&]() -> ssh::CmdWindowManager& { return env_->manager().CmdWindows(); };
  test::TestServer http([&manager = env_->manager()](http::Router& r) {
    // A route takes a callable with only a context, while these handlers also need the manager, so
    // this binds the manager by reference. `env_` is declared before `http` and is therefore
    // destroyed after it, which keeps that reference valid while the server exists.
    auto over = [&manager](void (*handler)(http::Context&, ssh::SSHManager&)) {
      return [&manager, handler](http::Context& ctx) { handler(ctx, manager); };
    };
    r.get("/list", over(handlers::ListCmdWindows));
    r.get("/output", over(handlers::GetCmdWindowOutput));
    r.post("/takeover", over(handlers::SetCmdWindowTakeover));
    r.post("/input", over(handlers::InputCmdWindow));
    r.post("/close", over(handlers::CloseCmdWindow));
    r.get("/permission", over(handlers::GetTerminalPermission));
    r.post("/permission", over(handlers::SetTerminalPermission));
  });
  // None of the routes above creates a window, so the manager is asked directly. The rows below
  // splice this id into their bodies.
  auto id = windows().CreateWindow(session_);
  ASSERT_TRUE(id);
  // Bodies are compared as text, so key order and spacing count. Row order matters too: the first
  // input gets 409 because takeover has not been set yet, the second close gets 404 because the
  // first one removed the window, and the closing list is empty for the same reason.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } const cases[] = {
      {"POST", "/takeover", R"({"windowId":")" + *id + R"("})", 400,
       R"({"success":false,"message":"windowId and takeover required"})"},
      {"POST", "/takeover", R"({"windowId":")" + *id + R"(","takeover":null})", 400,
       R"({"success":false,"message":"windowId and takeover required"})"},
      {"POST", "/input", R"({"windowId":")" + *id + R"(","input":"ls"})", 409,
       R"({"success":false,"message":"window not taken over or closed: )" + *id + R"("})"},
      {"POST", "/input", R"({"windowId":"cw_99","input":"ls"})", 409,
       R"({"success":false,"message":"window not found: cw_99"})"},
      {"POST", "/takeover", R"({"windowId":")" + *id + R"(","takeover":true})", 200,
       R"({"success":true,"data":{"takeover":true,"aiWriteAllowed":false}})"},
      {"POST", "/input", R"({"windowId":")" + *id + R"(","input":""})", 200, R"({"success":true})"},
      {"POST", "/takeover", R"({"windowId":")" + *id + R"(","takeover":false})", 200,
       R"({"success":true,"data":{"takeover":false,"aiWriteAllowed":true}})"},
      {"GET", "/output", "", 400, R"({"success":false,"message":"缺少 windowId"})"},
      {"GET", "/output?windowId=cw_99", "", 404, R"({"success":false,"message":"window not found: cw_99"})"},
      {"POST", "/close", "{}", 400, R"({"success":false,"message":"windowId required"})"},
      {"GET", "/permission", "", 400, R"({"success":false,"message":"terminalId required"})"},
      {"GET", "/permission?terminalId=abc", "", 404, R"({"success":false,"message":"terminal not found: abc"})"},
      {"POST", "/permission", R"({"terminalId":"abc"})", 400,
       R"({"success":false,"message":"terminalId and allow required"})"},
      {"POST", "/permission", R"({"terminalId":"abc","allow":false})", 404,
       R"({"success":false,"message":"terminal not found: abc"})"},
      {"POST", "/close", R"({"windowId":")" + *id + R"("})", 200, R"({"success":true})"},
      {"POST", "/close", R"({"windowId":")" + *id + R"("})", 404,
       R"({"success":false,"message":"window not found: )" + *id + R"("})"},
      {"GET", "/list", "", 200, R"({"success":true,"data":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto answer = test::fetch({.method = c.method, .url = http.url(c.path), .body = c.body});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  // The table closed the first window, so reading output needs a new one. Only the presence of the
  // key is checked, not the text under it.
  auto output = windows().CreateWindow(session_);
  ASSERT_TRUE(output);
  auto shown = test::get(http.url("/output?windowId=" + *output));
  EXPECT_EQ(shown.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(shown.body)["data"].contains("output"));
}

}  // namespace
}  // namespace keldaro::handlers

#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mcp/tool.h"
#include "mcp/tools.h"
#include "ssh/task_group.h"
#include "support/account_files.h"
#include "support/connected_manager.h"
#include "support/temp_dir.h"
#include "transfer/registry.h"

namespace keldaro::mcp {

// The twenty tools as the server registers them, over a real sshd reached through a relay (so a
// test can freeze or cut the path) and a registry of its own. Remote paths are local paths of
// the test account's home.
class ToolTest : public ::testing::Test, protected test::AccountFiles {
 protected:
  void SetUp() override {
    env_ = test::ConnectedManager::start({.throughRelay = true});
    ASSERT_TRUE(env_);
    use(env_->server().homeDir(), env_->server().user());
    registerSSHTools(tools_, manager());
    registerFileTools(tools_, manager(), transfers_, uploads_);
    registerCmdWindowTools(tools_, manager().CmdWindows());
    registerTerminalTools(tools_, manager());
  }

  // The sessions go first, so that a background upload still running ends before it is joined.
  void TearDown() override {
    if (env_) (void)manager().CloseAll();
    uploads_.joinAll();
  }

  ToolResult call(const std::string& name, const nlohmann::json& args) {
    const Tool* tool = tools_.find(name);
    if (tool == nullptr) {
      ADD_FAILURE() << "no tool " << name;
      return toolError("no tool");
    }
    return tool->handler(ToolArgs(args));
  }
  // The call's text, failing the test unless it succeeded.
  std::string ok(const std::string& name, const nlohmann::json& args) {
    ToolResult r = call(name, args);
    EXPECT_FALSE(r.isError) << name << ": " << r.text;
    return r.text;
  }
  // The call's text, failing the test unless it failed.
  std::string failure(const std::string& name, const nlohmann::json& args) {
    ToolResult r = call(name, args);
    EXPECT_TRUE(r.isError) << name << " succeeded: " << r.text;
    return r.text;
  }

  ssh::SSHManager& manager() { return env_->manager(); }
  const std::string& session() const { return env_->session(); }

  transfer::TransferRegistry transfers_;
  ssh::TaskGroup uploads_;
  std::unique_ptr<test::ConnectedManager> env_;
  ToolTable tools_;
  test::TempDir local_;  // the workstation's side of uploads and downloads
};

}  // namespace keldaro::mcp

// Commands streamed to a WebSocket (StreamCommand, StreamCommandBinary) against a real sshd.
#include "bridge/bridges.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/websocket.h"
#include "support/connected_manager.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/wait.h"
#include "support/ws_client.h"
#include "support/ws_route_harness.h"

namespace keldaro::bridge {
namespace {

using namespace ssh;

using namespace std::chrono_literals;
using test::SshServer;

// True iff `s` is valid UTF-8, by the JSON library's own strict check (no overlong forms, no
// surrogates), which shares nothing with the code under test.
bool validUtf8(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Everything one streamed command sent.
struct Received {
  std::vector<test::WsClient::Message> frames;
  std::optional<uint16_t> closeCode;
  std::string joined() const {
    std::string all;
    for (const auto& f : frames) all += f.data;
    return all;
  }
};

enum class Frames { Text, Binary };  // StreamCommand, StreamCommandBinary

class StreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The streams end with their session; the route threads must be done before the manager goes.
    if (env_) (void)env_->manager().CloseAll();
  }

  void start(SshServer::Options server = {}) {
    env_ = test::ConnectedManager::start({.server = std::move(server), .auth = test::ConnectedManager::Auth::KeyFile});
    ASSERT_TRUE(env_);
  }

  void open(test::WsClient& ws, Frames frames, std::string command) {
    auto call = [this, frames, command = std::move(command)](const std::shared_ptr<http::WebSocket>& socket) {
      auto& m = env_->manager();
      return frames == Frames::Text ? StreamCommand(m, env_->session(), command, socket)
                                    : StreamCommandBinary(m, env_->session(), command, socket);
    };
    ASSERT_TRUE(routes_.open(ws, call)) << ws.status();
  }
  // Every frame until the connection ends; after 20 s the server's sockets are dropped so that
  // the read returns.
  Received readAll(test::WsClient& ws) {
    Received got;
    bool ended = routes_.withDeadline(20s, [&] {
      while (auto m = ws.read()) got.frames.push_back(std::move(*m));
    });
    if (!ended) ADD_FAILURE() << "the stream did not end";
    got.closeCode = ws.closeCode();
    return got;
  }
  // Runs `command` to its end and returns what came, with the call's result.
  std::pair<Received, std::optional<Result<void>>> stream(Frames frames, const std::string& command) {
    test::WsClient ws;
    open(ws, frames, command);
    Received got = readAll(ws);
    return {std::move(got), routes_.result(calls_++)};
  }
  bool remoteRuns(const std::string& pattern) const {
    return test::runCommand({"pgrep", "-u", env_->server().user(), "-f", pattern}) == 0;
  }

  test::LogCapture log_;  // first, so that it outlives every thread that logs
  std::unique_ptr<test::ConnectedManager> env_;
  size_t calls_ = 0;
  test::WsRouteHarness routes_;  // last: its route threads use everything above
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(StreamTest, TextFramesAreAlwaysValidUtf8) {
  start();
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string command;
    std::string text;  // all frames joined
  } const cases[] = {
      // The sleeps put the halves of 中 into separate reads.
      {"character cut between reads", R"(printf 'a\344\270'; sleep 0.3; printf '\255\346\226\207b')", "a中文b"},
      // 3-byte characters after a 2-byte prefix: full 4 KiB reads end inside characters.
      {"long run", R"(printf xy; printf '中文%.0s' $(seq 3000))", "xy" + repeat("中文", 3000)},
      {"invalid byte", R"(printf 'x\377y\300\257z')", "x" + kReplacement + "y" + kReplacement + kReplacement + "z"},
      {"stream ends inside a character", R"(printf 'z\344\270')", "z" + kReplacement + kReplacement},
      {"pty line ends", "echo one; echo two", "one\r\ntwo\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, r] = stream(Frames::Text, c.command);
    ASSERT_TRUE(r) << "the stream did not return";
    EXPECT_TRUE(*r) << r->error().message();
    for (const auto& f : got.frames) {
      EXPECT_TRUE(f.text);
      EXPECT_FALSE(f.data.empty());
      EXPECT_TRUE(validUtf8(f.data)) << testing::PrintToString(f.data.substr(0, 16));
      EXPECT_LE(f.data.size(), 4096u + 3);
    }
    EXPECT_EQ(got.joined(), c.text);
    EXPECT_EQ(got.closeCode, 1000);
  }
}

// Without a pty, stdout and stderr arrive apart; each holds back its own cut character.
TEST_F(StreamTest, EachStreamHoldsBackItsOwnCutCharacterWhenThePtyIsRefused) {
  start(SshServer::Options{.extraConfig = {"PermitTTY no"}});
  auto [got, r] = stream(Frames::Text, R"(printf 'a\344\270'; sleep 0.2; printf 'E\346\226' >&2; sleep 0.2; )"
                                       R"(printf '\255'; sleep 0.2; printf '\207' >&2)");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().message();
  std::string out, err;
  for (const auto& f : got.frames) {
    ASSERT_TRUE(validUtf8(f.data)) << testing::PrintToString(f.data);
    // A frame comes from one stream only: "a" and 中 are stdout's, "E" and 文 stderr's.
    bool fromOut = f.data.starts_with("a") || f.data.starts_with("中");
    (fromOut ? out : err) += f.data;
  }
  EXPECT_EQ(out, "a中");
  EXPECT_EQ(err, "E文");
  EXPECT_EQ(got.closeCode, 1000);
}

TEST_F(StreamTest, BinaryFramesCarryTheBytesUnchanged) {
  start();
  auto [got, r] = stream(Frames::Binary, R"(printf 'x\377y\344'; head -c 100000 /dev/zero | tr '\0' q)");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().message();
  for (const auto& f : got.frames) {
    EXPECT_FALSE(f.text);
    EXPECT_LE(f.data.size(), 4096u);
  }
  EXPECT_EQ(got.joined(), "x\xffy\xe4" + std::string(100000, 'q'));
  EXPECT_EQ(got.closeCode, 1000);
}

TEST_F(StreamTest, ExitFailureIsTheResultAfterTheCloseFrame) {
  start();
  struct Case {
    Frames frames;
    const char* command;
    std::string error;  // empty: none
  } const cases[] = {
      {Frames::Text, "echo out; exit 0", ""},
      {Frames::Text, "echo out; exit 1", "Process exited with status 1"},
      {Frames::Binary, "echo out; exit 7", "Process exited with status 7"},
      {Frames::Text, "echo out; kill -TERM $$", "Process exited with status 143 from signal TERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto [got, r] = stream(c.frames, c.command);
    ASSERT_TRUE(r);
    EXPECT_EQ(got.joined(), "out\r\n");
    EXPECT_EQ(got.closeCode, 1000);
    if (c.error.empty()) {
      EXPECT_TRUE(*r) << r->error().message();
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message(), c.error);
    }
  }
}

TEST_F(StreamTest, ClientLeavingStopsTheCommand) {
  start();
  struct Case {
    const char* name;
    std::string command;
    std::string process;  // what pgrep -f finds while it runs
    bool loud;            // prints, so the first frame shows it started
    bool closeFrame;      // else the TCP connection just drops
  } const cases[] = {
      {"loud, close frame", "while true; do echo tick; sleep 0.1; done # loud-1", "loud-1", true, true},
      {"loud, dropped", "while true; do echo tick; sleep 0.1; done # loud-2", "loud-2", true, false},
      {"quiet, close frame", "sleep 4301", "sleep 4301", false, true},
      {"quiet, dropped", "sleep 4302", "sleep 4302", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = std::make_unique<test::WsClient>();
    open(*ws, Frames::Text, c.command);
    if (c.loud) {
      auto first = ws->read();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->data.substr(0, 4), "tick");
    }
    ASSERT_TRUE(test::waitUntil([&] { return remoteRuns(c.process); }, 10s));
    auto left = std::chrono::steady_clock::now();
    if (c.closeFrame) {
      ws->close();
    } else {
      ws.reset();
    }
    auto r = routes_.result(calls_++);
    ASSERT_TRUE(r) << "the stream did not return";
    EXPECT_LT(std::chrono::steady_clock::now() - left, 3s);
    EXPECT_TRUE(*r) << r->error().message();
    EXPECT_TRUE(test::waitUntil([&] { return !remoteRuns(c.process); }, 10s)) << c.process << " survived";
  }
}

}  // namespace
}  // namespace keldaro::bridge

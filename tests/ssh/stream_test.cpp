// Commands streamed to a WebSocket (StreamCommand, StreamCommandBinary) against a real sshd.
#include "ssh/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "http/websocket.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace keldaro::ssh {
namespace {

using namespace std::chrono_literals;
using test::SshServer;

// True iff `s` is valid UTF-8, by the JSON library's own strict check (no overlong forms, no
// surrogates), which shares nothing with the code under test.
bool validUtf8(const std::string& s) {
  // Building the JSON value accepts any bytes. It is dump(), with its default strict error
  // handler, that throws on bytes that are not UTF-8, so the text has to be serialized even though
  // the output is dropped.
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Everything one streamed command sent.
struct Received {
  // In order of arrival and with their boundaries kept, so that a test can check each frame as
  // well as the joined bytes.
  std::vector<test::WsClient::Message> frames;
  std::optional<uint16_t> closeCode;
  bool ended = false;
  std::string joined() const {
    std::string all;
    for (const auto& f : frames) all += f.data;
    return all;
  }
};

// Joins a client in the test thread to a stream call in a route thread. The command goes in
// through nextCommand_ and the outcome comes back through results_. One slot for the command and
// results found by position mean that a test runs its streams one after another.
class StreamTest : public ::testing::Test {
 protected:
  // The routes read manager_ and session_ when a request arrives, not here, so the server can be
  // up before start() has filled them. A test must call start() before it opens a stream.
  void SetUp() override {
    web_ = std::make_unique<test::TestServer>([this](http::Router& r) {
      r.get("/stream", route([this](const std::string& command, const auto& ws) {
              return manager_->StreamCommand(session_, command, ws);
            }));
      r.get("/stream-binary", route([this](const std::string& command, const auto& ws) {
              return manager_->StreamCommandBinary(session_, command, ws);
            }));
    });
  }
  // The SSH side is closed first, while the web server still exists, because a route thread may
  // still be inside a stream call. manager_ is null when start() did not get as far as creating
  // it.
  void TearDown() override {
    if (manager_) (void)manager_->CloseAll();
    web_.reset();
  }

  void start(SshServer::Options options = {}) {
    server_ = SshServer::start(std::move(options));
    ASSERT_TRUE(server_);
    manager_ = NewManager(std::make_shared<config::Config>(), ManagerOptions{.knownHostsFile = dir_.path() / "known_hosts"});
    auto client = manager_->Connect(ConnectRequest{.Host = server_->host(), .Port = server_->port(),
                                                   .Username = server_->user(),
                                                   .KeyFile = server_->privateKeyPath().string()});
    ASSERT_TRUE(client) << client.error().message();
    session_ = (*client)->ID;
  }

  template <class Call>
  http::Handler route(Call call) {
    // `call` is captured by copy, since the handler runs long after route() has returned.
    return [this, call](http::Context& ctx) {
      std::string command;
      {
        std::lock_guard lock(mu_);
        command = nextCommand_;
      }
      auto ws = ctx.upgradeWebSocket();
      if (!ws) return;
      {
        std::lock_guard lock(mu_);
        // Recorded before the stream call starts, so that the watchdog in readAll() can reach a
        // socket whose call hangs. The weak pointer keeps this list from prolonging the socket's
        // life.
        sockets_.push_back(*ws);
      }
      // Runs without mu_, for as long as the command lasts. Holding the lock here would block the
      // watchdog and the timeout in result().
      Result<void> r = call(command, *ws);
      {
        std::lock_guard lock(mu_);
        // Stored only once the call has returned, so results_.size() is the number of finished
        // calls.
        results_.push_back(std::move(r));
      }
      cv_.notify_all();
    };
  }

  void open(test::WsClient& ws, const std::string& path, const std::string& command) {
    {
      // The command must be in place before connect(), because the handler copies it as soon as
      // the request reaches it.
      std::lock_guard lock(mu_);
      nextCommand_ = command;
    }
    ASSERT_TRUE(ws.connect(web_->port(), path)) << ws.status();
  }
  // Every frame until the connection ends; after 20 s the server's sockets are dropped so that
  // the read returns.
  Received readAll(test::WsClient& ws) {
    Received got;
    // The predicate is always false, so the wait ends only by timeout or by a stop request. The
    // jthread's destructor makes that request and joins, so a stream that ends in time does not
    // wait out the 20 s.
    std::jthread watchdog([this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, 20s, [] { return false; });
      if (stop.stop_requested()) return;
      ADD_FAILURE() << "the stream did not end";
      std::lock_guard l(mu_);
      for (auto& w : sockets_) {
        // Closing the server's end is what makes the client's blocked read() return. lock() gives
        // null for a socket that is already gone.
        if (auto s = w.lock()) s->closeNow();
      }
    });
    while (auto m = ws.read()) got.frames.push_back(std::move(*m));
    got.closeCode = ws.closeCode();
    return got;
  }
  // Runs `command` on `path` to its end and returns what came, with the call's result.
  std::pair<Received, std::optional<Result<void>>> stream(const std::string& path, const std::string& command) {
    test::WsClient ws;
    open(ws, path, command);
    Received got = readAll(ws);
    // Call numbers start at 0 and rise by one per stream, matching the order in which the handlers
    // append their results.
    return {std::move(got), result(calls_++)};
  }
  // Waits until more than `n` calls have finished: n = 2 needs three results. nullopt means that
  // the call did not return within the limit, which is different from a returned Result holding an
  // error.
  std::optional<Result<void>> result(size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return results_.size() > n; })) return std::nullopt;
    return results_[n];
  }
  bool remoteRuns(const std::string& pattern) const {
    // pgrep exits with 0 when at least one process matches. With -f it searches the whole command
    // line, so even a comment inside a shell command can serve as a marker.
    return test::runCommand({"pgrep", "-u", server_->user(), "-f", pattern}) == 0;
  }

  test::LogCapture log_;  // first, so that it outlives every thread that logs
  test::TempDir dir_;
  std::unique_ptr<SshServer> server_;
  std::shared_ptr<SSHManager> manager_;
  std::string session_;
  // Used by the test thread alone, hence outside the lock.
  size_t calls_ = 0;

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;  // results_ grew
  std::string nextCommand_;
  std::vector<std::weak_ptr<http::WebSocket>> sockets_;
  std::vector<Result<void>> results_;

  std::unique_ptr<test::TestServer> web_;  // last: its route threads use everything above
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(StreamTest, TextFramesAreAlwaysValidUtf8) {
  start();
  // U+FFFD, expected once for each byte that cannot belong to a character: the overlong pair
  // \300\257 gives two, and so does the unfinished \344\270 when the output ends.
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
    auto [got, r] = stream("/stream", c.command);
    ASSERT_TRUE(r) << "the stream did not return";
    EXPECT_TRUE(*r) << r->error().message();
    for (const auto& f : got.frames) {
      EXPECT_TRUE(f.text);
      EXPECT_FALSE(f.data.empty());
      EXPECT_TRUE(validUtf8(f.data)) << testing::PrintToString(f.data.substr(0, 16));
      // A full read of 4096 bytes can follow up to 3 bytes held back from the read before, the
      // longest unfinished part of a 4-byte character.
      EXPECT_LE(f.data.size(), 4096u + 3);
    }
    EXPECT_EQ(got.joined(), c.text);
    EXPECT_EQ(got.closeCode, 1000);
  }
}

// Without a pty, stdout and stderr arrive apart; each holds back its own cut character.
TEST_F(StreamTest, EachStreamHoldsBackItsOwnCutCharacterWhenThePtyIsRefused) {
  start(SshServer::Options{.extraConfig = {"PermitTTY no"}});
  // The cuts interleave: stdout stops two bytes into 中, stderr two bytes into 文, then each gets
  // its last byte. A buffer shared by both would join stdout's two bytes to stderr's "E" and spoil
  // both characters.
  auto [got, r] = stream("/stream", R"(printf 'a\344\270'; sleep 0.2; printf 'E\346\226' >&2; sleep 0.2; )"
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
  // \377 and the lone \344 are not valid UTF-8, so any text conversion would show. The 100004
  // bytes need at least 25 frames of 4096, which also tests the joins between reads.
  auto [got, r] = stream("/stream-binary", R"(printf 'x\377y\344'; head -c 100000 /dev/zero | tr '\0' q)");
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
  // Status 143 is 128 + 15, the shell convention for a process ended by SIGTERM; `$$` makes the
  // shell signal itself.
  struct Case {
    const char* path;
    const char* command;
    std::string error;  // empty: none
  } const cases[] = {
      {"/stream", "echo out; exit 0", ""},
      {"/stream", "echo out; exit 1", "Process exited with status 1"},
      {"/stream-binary", "echo out; exit 7", "Process exited with status 7"},
      {"/stream", "echo out; kill -TERM $$", "Process exited with status 143 from signal TERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto [got, r] = stream(c.path, c.command);
    ASSERT_TRUE(r);
    EXPECT_EQ(got.joined(), "out\r\n");
    // The client sees a normal closure whatever the exit status; the failure appears only in the
    // call's result.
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
  // The text after # does nothing in the shell but stays on its command line for pgrep. Each case
  // has its own marker or sleep length, so a process left by one case cannot pass for that of
  // another.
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
    open(*ws, "/stream", c.command);
    if (c.loud) {
      auto first = ws->read();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->data.substr(0, 4), "tick");
    }
    // A quiet command sends no frame, so the process list is the only sign that it has started.
    // Leaving earlier would not test the stopping of a running command.
    ASSERT_TRUE(test::waitUntil([&] { return remoteRuns(c.process); }, 10s));
    auto left = std::chrono::steady_clock::now();
    if (c.closeFrame) {
      ws->close();
    } else {
      // Destroying the client without close() drops the connection with no close frame.
      ws.reset();
    }
    auto r = result(calls_++);
    ASSERT_TRUE(r) << "the stream did not return";
    // These commands would run for over an hour or forever, so a quick return can only come from
    // noticing that the client left. That counts as success, not as an error.
    EXPECT_LT(std::chrono::steady_clock::now() - left, 3s);
    EXPECT_TRUE(*r) << r->error().message();
    EXPECT_TRUE(test::waitUntil([&] { return !remoteRuns(c.process); }, 10s)) << c.process << " survived";
  }
}

}  // namespace
}  // namespace keldaro::ssh

/*
 * Puts one SSH connection under mixed load and checks every byte that comes back. Eight command
 * threads, an SFTP round trip and a terminal stream run at the same time over the same client and
 * are joined before the final checks. Output delivered to the wrong channel, lost or repeated
 * shows up as a wrong echo, a differing payload or a wrong line count.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "ssh/manager.h"
#include "support/connected_manager.h"

namespace keldaro::ssh {
namespace {

// Many tasks share one connection: commands from 8 threads, an SFTP transfer and a terminal stream,
// all at once; every result must be exactly right.
TEST(SharedConnectionStress, CommandsSftpAndTerminalTogether) {
  // Eight commands, the transfer and the terminal can hold ten sessions at once, so the limit is
  // set well above that.
  auto env = test::ConnectedManager::start({.server = {.extraConfig = {"MaxSessions 64"}}});
  ASSERT_TRUE(env);
  SSHManager& m = env->manager();
  auto client = env->client();
  const std::string id = env->session();

  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Unique to the thread and round, as i stays below 1000: t = 3, i = 17 echoes 3017. An
        // answer meant for another thread cannot match.
        std::string expect = std::to_string(t * 1000 + i);
        auto out = m.ExecuteCommand(id, "echo " + expect);
        if (!out || *out != expect + "\n") {
          ADD_FAILURE() << (out ? *out : out.error().message());
          ++wrong;
        }
      }
    });
  }
  std::thread transfer([&] {
    auto sftp = client->GetSftpClient();
    ASSERT_TRUE(sftp) << sftp.error().message();
    std::string payload(8 << 20, '\0');
    // Neighbouring bytes differ: i = 1 gives 131 >> 3 = 16, i = 2 gives 32, i = 3 gives 49.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 3);
    std::string path = env->server().homeDir().string() + "/stress.bin";
    {
      auto f = (*sftp)->open(path, O_WRONLY | O_CREAT | O_TRUNC);
      ASSERT_TRUE(f) << f.error().message();
      ASSERT_TRUE((*f)->write(payload));
      ASSERT_TRUE((*f)->close());
    }
    auto f = (*sftp)->open(path, O_RDONLY);
    ASSERT_TRUE(f);
    std::string back;
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto n = (*f)->read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      back.append(buf.data(), *n);
    }
    EXPECT_TRUE(back == payload) << "sftp round trip differs, got " << back.size() << " bytes";
  });
  std::thread terminal([&] {
    auto ch = client->Client()->openSession();
    ASSERT_TRUE(ch) << ch.error().message();
    ASSERT_TRUE((*ch)->requestPty("xterm-256color", 80, 40));
    ASSERT_TRUE((*ch)->exec("seq 1 200000; sleep 0.2"));
    std::string all;
    char buf[4096];
    while (true) {
      auto n = (*ch)->read(Stream::Stdout, buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      all.append(buf, *n);
    }
    EXPECT_NE(all.find("\r\n199999\r\n200000\r\n"), std::string::npos);
    size_t lines = 0;
    for (char c : all) lines += c == '\n';
    // Together with the tail check above, the exact count shows that no line went missing in the
    // middle.
    EXPECT_EQ(lines, 200000u);
  });
  for (auto& w : workers) w.join();
  transfer.join();
  terminal.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(client->connGen(), 1u);
}

}  // namespace
}  // namespace keldaro::ssh

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_server.h"

extern char** environ;

namespace keldaro::http {
namespace {

// A program the server starts (the updater) must not inherit the listener or a client's
// connection: it would keep the port taken after this process has gone.
TEST(InheritedDescriptors, AChildGetsNeitherTheListenerNorAcceptedConnections) {
  test::TestServer server([](Router& r) { r.get("/x", [](Context& ctx) { ctx.string(200, "x"); }); });
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // An answer read back proves the server holds the accepted connection now.
  std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buf[256];
  ASSERT_GT(::recv(client, buf, sizeof buf, 0), 0);

  test::TempDir dir;
  std::string out = (dir.path() / "fds").string();
  std::string script = "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done > " + out;
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(client);
  ASSERT_EQ(status, 0);

  std::ifstream in(out);
  std::string line;
  int listed = 0;
  while (std::getline(in, line)) {
    ++listed;
    if (std::stoi(line) <= 2) continue;
    EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
  }
  EXPECT_GE(listed, 3);
}

}  // namespace
}  // namespace keldaro::http

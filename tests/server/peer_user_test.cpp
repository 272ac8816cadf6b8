#include "server/peer_user.h"

#include <unistd.h>

#include <future>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "server/server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Connects to a listener of our own and looks the connection up as the server would.
std::optional<uid_t> uidOfOwnConnection(const char* ip) {
  net::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address(ip), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint(), ec);
  if (ec) return std::nullopt;
  tcp::socket accepted = acceptor.accept();
  http::PeerAddress peer{accepted.local_endpoint().address().to_string(), accepted.local_endpoint().port(),
                         accepted.remote_endpoint().address().to_string(), accepted.remote_endpoint().port()};
  return localPeerUid(peer);
}

TEST(PeerUser, FindsTheOwnerOfALoopbackConnection) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    auto uid = uidOfOwnConnection(ip);
    ASSERT_TRUE(uid) << ip;
    EXPECT_EQ(*uid, ::geteuid()) << ip;
  }
}

TEST(PeerUser, UnknownConnectionHasNoOwner) {
  EXPECT_FALSE(localPeerUid({"127.0.0.1", 1, "127.0.0.1", 2}));
  EXPECT_EQ(admitPeer({"127.0.0.1", 1, "127.0.0.1", 2}), http::Admission::Refused);
  // Peers from other machines are left to the token and origin checks.
  EXPECT_EQ(admitPeer({"10.0.0.1", 9961, "10.0.0.2", 40000}), http::Admission::Remote);
}

TEST(PeerUser, AnotherLocalUserIsRefusedWith403) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs a client as another user, which needs root";
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  auto srv = Server::New(std::make_shared<config::Config>(config::defaultConfig()));
  auto serving = std::async(std::launch::async, [&] { return srv->Start("127.0.0.1:0"); });
  ASSERT_TRUE(test::waitUntil([&] { return srv->port() != 0; }));
  std::string url = "http://127.0.0.1:" + std::to_string(srv->port()) + "/api/v1/system/runtime";

  test::ChildProcess other({.argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "curl", "-s",
                                     "-w", " %{http_code}", url}});
  ASSERT_TRUE(other.wait(std::chrono::seconds(20)));
  EXPECT_EQ(other.out(), R"({"message":"local browser required"} 403)") << other.err();

  test::ChildProcess same({.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url}});
  ASSERT_TRUE(same.wait(std::chrono::seconds(20)));
  EXPECT_EQ(same.out(), "200");
  ASSERT_TRUE(srv->Close());
  serving.wait();
}

}  // namespace
}  // namespace keldaro::server

// The agent endpoint as an HTTP client meets it: sessions, negotiation, refusals and event
// streams. The tools themselves are tested on their own and through the official client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/service.h"
#include "server/server_fixtures.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSession = "mcp-session-0f8fad5b-d9cb-469f-a165-70867728950e";  // well formed, never issued

// Gives each test a fresh server with the default configuration, running in a temporary folder.
// Tests that need another configuration or control over the server's lifetime build their own
// instead.
class McpEndpoint : public ::testing::Test {
 protected:
  McpEndpoint() : chdir_(dir_.path()) {}

  // Sends the body as JSON with the caller's headers and adds no session, so a test can show what
  // happens without one. Tests of other content types call fetch directly.
  test::HttpResponse post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {},
                          const std::string& path = "/mcp") {
    headers.emplace_back("Content-Type", "application/json");
    return test::fetch({.method = "POST", .url = server_.url(path), .headers = std::move(headers), .body = body});
  }
  test::HttpResponse postInSession(const std::string& body) { return post(body, {{"Mcp-Session-Id", kSession}}); }

  // The order of these members matters. The folder exists before the working directory moves into
  // it, and the server starts after that, so its relative paths land there. Destruction runs
  // backwards: server, working directory, folder.
  test::TempDir dir_;
  test::ScopedChdir chdir_;
  RunningServer server_{config::defaultConfig()};
};

// No session header is sent here: initialize is accepted without one and hands one out in its
// response header. A known revision is echoed, and the other rows show the two fallbacks.
TEST_F(McpEndpoint, InitializeNegotiatesTheRevisionAndIssuesASession) {
  struct Case {
    const char* params;
    const char* want;
  } cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-11-25"},  // unknown: the newest
      {R"({"protocolVersion":20250618})", "2025-03-26"},      // not a string: as if none was named
      {R"({})", "2025-03-26"},
  };
  // The form of a random UUID in lower case: the third group starts with 4, the fourth with 8, 9,
  // a or b.
  const std::regex sessionForm("mcp-session-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // The parameters are spliced in as raw text, so a row can carry a wrong type, such as the
    // number 20250618.
    auto r = post(std::string(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":)") + c.params + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    std::string session(r.headers.get("Mcp-Session-Id"));
    EXPECT_TRUE(std::regex_match(session, sessionForm)) << session;
    // Compared with the session of the row before, which is enough to catch a constant identifier.
    EXPECT_NE(session, previous) << "each initialisation gets a session of its own";
    previous = session;
    json answer = json::parse(r.body);
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(answer["id"], "a");
    EXPECT_EQ(answer["result"]["protocolVersion"], c.want);
    EXPECT_EQ(answer["result"]["serverInfo"], json({{"name", "Keldaro MCP Server"}, {"version", "1.0.0"}}));
    EXPECT_EQ(answer["result"]["capabilities"], json::parse(R"({"tools":{"listChanged":true}})"));
  }
}

// Form alone decides: a missing, short or wrongly prefixed identifier gets 404, while a
// well-formed one passes without having been issued.
TEST_F(McpEndpoint, LaterRequestsNeedASessionOfTheRightFormOnly) {
  // A notification has no id, so success is 202 with an empty body, whereas the ping below has an
  // id and gets 200 with an answer.
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  auto missing = post(initialized);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Invalid session ID\n");
  auto malformed = post(initialized, {{"Mcp-Session-Id", "mcp-session-1234"}});
  EXPECT_EQ(malformed.status, 404);
  auto wrongPrefix = post(initialized, {{"Mcp-Session-Id", "session-0f8fad5b-d9cb-469f-a165-70867728950e"}});
  EXPECT_EQ(wrongPrefix.status, 404);

  // Never issued by this process, yet well formed: accepted, as after a restart.
  auto notified = postInSession(initialized);
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");
  auto ping = postInSession(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  ASSERT_EQ(ping.status, 200);
  // Compared as text, so the id must come back as the number 7 and not as a string.
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // Every path below /mcp reaches the same server.
  auto deeper = post(R"({"jsonrpc":"2.0","id":8,"method":"ping"})", {{"Mcp-Session-Id", kSession}}, "/mcp/any/path");
  EXPECT_EQ(deeper.body, R"({"jsonrpc":"2.0","id":8,"result":{}})");
  // A client's answer to a server request is taken and not answered.
  EXPECT_EQ(postInSession(R"({"jsonrpc":"2.0","id":3,"result":{}})").status, 202);
}

// A message that is not a valid request gets status 400; a valid one whose method or parameters
// fail gets 200 with the error inside. The 400 rows carry no session and still do not get 404, so
// the message's shape is judged before the session. The id is echoed where it can be read, as 5 in
// NoVersion, and is null otherwise.
TEST_F(McpEndpoint, MalformedMessagesGetTheStandardErrors) {
  struct Case {
    const char* name;
    // One row holds the byte 0xff, which never occurs in UTF-8, so the text fails to parse
    // although its JSON structure is complete.
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string answer;
  } cases[] = {
      {"NotJson", "{\"jsonrpc\":", {}, 400, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"InvalidUtf8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", {}, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"Batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", {}, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
      {"NoVersion", R"({"id":5,"method":"ping"})", {}, 400,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"MethodNotText", R"({"jsonrpc":"2.0","id":"x","method":3})", {}, 400,
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32600,"message":"Invalid Request"}})"},
      {"NullId", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", {}, 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"UnknownMethod", R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})", {{"Mcp-Session-Id", kSession}}, 200,
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: resources/list"}})"},
      {"CallWithoutName", R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{}})", {{"Mcp-Session-Id", kSession}},
       200, R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params: a tool name is required"}})"},
      {"UnknownTool", R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"rm_rf"}})",
       {{"Mcp-Session-Id", kSession}}, 200,
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"Unknown tool: rm_rf"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

// The body is the same valid ping in every row, so the outcome depends on the method, path and
// headers alone. Refused origins without a session get 403 and not 404, which shows that the
// origin is judged before the session. The content type is matched without regard to case or a
// charset parameter.
TEST_F(McpEndpoint, RefusesOtherMethodsContentTypesOriginsAndRevisions) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string body;  // "" to skip the check
  } cases[] = {
      {"Put", "PUT", "/mcp", {{"Content-Type", "application/json"}}, 404, "404 page not found\n"},
      {"PatchBelow", "PATCH", "/mcp/tools", {{"Content-Type", "application/json"}}, 404, "404 page not found\n"},
      {"TextBody", "POST", "/mcp", {{"Content-Type", "text/plain"}}, 400,
       "Invalid content type: must be 'application/json'\n"},
      {"NoContentType", "POST", "/mcp", {{"Content-Type", ""}}, 400, "Invalid content type: must be 'application/json'\n"},
      {"JsonWithCharset", "POST", "/mcp", {{"Content-Type", "Application/JSON; charset=utf-8"}, {"Mcp-Session-Id", kSession}},
       200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ForeignOrigin", "POST", "/mcp", {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}}, 403, ""},
      {"NullOrigin", "POST", "/mcp", {{"Content-Type", "application/json"}, {"Origin", "null"}}, 403, ""},
      {"OriginNamingLoopbackByUser", "POST", "/mcp",
       {{"Content-Type", "application/json"}, {"Origin", "http://localhost@evil.example"}}, 403, ""},
      {"LocalOrigin", "POST", "/mcp",
       {{"Content-Type", "application/json"}, {"Origin", "http://localhost:5173"}, {"Mcp-Session-Id", kSession}}, 200, ""},
      {"LoopbackOrigin", "POST", "/mcp",
       {{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.2"}, {"Mcp-Session-Id", kSession}}, 200, ""},
      {"IPv6LoopbackOrigin", "POST", "/mcp",
       {{"Content-Type", "application/json"}, {"Origin", "http://[::1]:8080"}, {"Mcp-Session-Id", kSession}}, 200, ""},
      {"ForeignOriginOnGet", "GET", "/mcp", {{"Origin", "http://example.com"}, {"Mcp-Session-Id", kSession}}, 403, ""},
      {"UnknownRevision", "POST", "/mcp",
       {{"Content-Type", "application/json"}, {"Mcp-Session-Id", kSession}, {"MCP-Protocol-Version", "2023-01-01"}}, 400,
       "Bad Request: Unsupported protocol version: 2023-01-01\n"},
      {"KnownRevision", "POST", "/mcp",
       {{"Content-Type", "application/json"}, {"Mcp-Session-Id", kSession}, {"MCP-Protocol-Version", "2025-06-18"}}, 200,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls fetch directly because post() would add its own JSON content type to rows that test
    // another one.
    auto r = test::fetch({.method = c.method, .url = server_.url(c.path), .headers = c.headers, .body = ping});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
  }
}

// Three callers send the same ping: the server's own user, another account on that machine, and
// another machine with a valid token. Just the first gets a result, so the token does not open
// this endpoint to remote clients.
TEST(McpEndpointPeers, AnotherLocalUserAndAnotherMachineAreRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "this test runs clients as another user and in namespaces, which needs root";
  TwoHosts hosts;
  ASSERT_TRUE(hosts.ok());
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  auto cfg = config::defaultConfig();
  cfg.auth.apiToken = "token-for-remote";
  // Listening on all addresses lets the other machine connect, so its 403 comes from the server
  // and not from a failed connection.
  cfg.server.host = "0.0.0.0";
  std::unique_ptr<RunningServer> s;
  // A socket belongs to the network namespace of the thread that creates it, so the server is
  // built inside the server host's one. Port 0 lets the kernel choose a free port, which port()
  // then reports.
  test::runInNamespace(hosts.server, [&] { s = std::make_unique<RunningServer>(cfg, nullptr, "0.0.0.0:0"); });
  ASSERT_TRUE(s && s->port() != 0);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Runs curl in the given namespace and returns the body, a space and the status as one string.
  // The prefix goes before curl, which is how setpriv switches the account first.
  auto curl = [&](const test::NetNamespace& ns, std::vector<std::string> prefix, const std::string& host,
                  const std::vector<std::string>& extra) {
    std::vector<std::string> argv = std::move(prefix);
    for (const char* a : {"curl", "-s", "--max-time", "10", "-w", " %{http_code}", "-H", "Content-Type: application/json",
                          "-H", "Mcp-Session-Id: mcp-session-0f8fad5b-d9cb-469f-a165-70867728950e", "--data-binary"}) {
      argv.emplace_back(a);
    }
    // Must come directly after the list above, whose last entry, --data-binary, takes the next
    // argument as its value.
    argv.push_back(ping);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(s->url("/mcp", host));
    test::ChildProcess child({.argv = ns.wrap(argv)});
    // Allows longer than curl's own limit of 10 s, so a silent server still ends in output that
    // can be compared.
    EXPECT_TRUE(child.wait(20s));
    return child.out();
  };
  // The owner on the machine itself is served.
  EXPECT_EQ(curl(hosts.server, {}, "127.0.0.1", {}), R"({"jsonrpc":"2.0","id":1,"result":{}} 200)");
  // Another account of this machine is turned away by the connection rule.
  EXPECT_EQ(curl(hosts.server, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}, "127.0.0.1", {}),
            R"({"message":"local browser required"} 403)");
  // Another machine, even with the API token that lets it use the other routes.
  std::string remote = curl(hosts.client, {}, TwoHosts::kServerIp, {"-H", "Authorization: Bearer token-for-remote"});
  // The body of this refusal is left open; the status must be 403 and no result may appear.
  EXPECT_TRUE(remote.ends_with(" 403")) << remote;
  EXPECT_EQ(remote.find("result"), std::string::npos) << remote;
  // Ends the server in the namespace it was built in, while that namespace still exists.
  test::runInNamespace(hosts.server, [&] { s.reset(); });
}

// A raw connection for event streams, which curl would hold until they end.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fatal assertion returns from its function, which gtest does not support in a constructor,
    // so the failure is recorded without stopping.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
  }
  ~RawClient() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test program. The requests are short, so one call is expected to take all
  // the text.
  void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }
  void openStream(const std::string& session) {
    send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n\r\n");
  }
  // What arrives until the head is complete, or `limit` passes.
  std::string readHead(std::chrono::milliseconds limit = 5s) {
    std::string out;
    // The limit applies to each read, not to the whole head. On a timeout or a closed connection
    // the partial text is returned, and the caller's check of the status line then fails.
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (!readSome(out, limit)) break;
    }
    return out;
  }
  // True iff the server ended the answer or the connection (the last chunk or EOF) within `limit`.
  bool ends(std::chrono::milliseconds limit) {
    // Collects across reads, so an end marker split between two of them is still found. Text is
    // not kept between calls: each call judges what arrives from then on, plus a remembered end of
    // file.
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each read gets the time that remains, so the whole call keeps to the limit, unlike
      // readHead().
      if (!readSome(out, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
        // A failed read means silence or a closed connection, and eof_ tells them apart. On an
        // idle stream a limit of 300 ms runs out with eof_ unset and no last chunk seen, so the
        // answer is false.
        return eof_ || out.find("0\r\n\r\n") != std::string::npos;
      }
      if (out.find("0\r\n\r\n") != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Appends up to 4096 bytes from a single receive. It returns false both when time runs out and
  // when the connection ends, but sets eof_ just for the second.
  bool readSome(std::string& out, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // The remaining time can drop below zero between the caller's check and this call, and a
    // negative timeout makes poll() wait without end, hence the floor of 0.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, limit.count()))) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both count as the
    // end of the stream.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  bool eof_ = false;
};

// Opens a stream, shows that a second one for the same session gets 409, then deletes the session
// from a separate connection and expects the first stream to end.
TEST_F(McpEndpoint, EventStreamStaysOpenUntilTheSessionIsDeleted) {
  RawClient stream(server_.port());
  stream.openStream(kSession);
  std::string head = stream.readHead();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  // A server that answered and closed at once would also send a good head, so the stream is
  // watched for a moment longer.
  EXPECT_FALSE(stream.ends(300ms)) << "nothing ends an idle stream";

  // One stream per session.
  RawClient second(server_.port());
  second.openStream(kSession);
  std::string refused = second.readHead();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 409")) << refused;

  // The session was never issued by this server, yet deleting it succeeds and reaches the stream
  // opened under it.
  auto deleted = test::fetch({.method = "DELETE", .url = server_.url("/mcp"), .headers = {{"Mcp-Session-Id", kSession}}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_TRUE(stream.ends(3s));
  auto noSession = test::fetch({.method = "DELETE", .url = server_.url("/mcp")});
  EXPECT_EQ(noSession.status, 404);
  auto getNoSession = test::fetch({.method = "GET", .url = server_.url("/mcp")});
  EXPECT_EQ(getNoSession.status, 404);
  EXPECT_EQ(getNoSession.body, "Invalid session ID\n");
}

// Builds distinct identifiers of the accepted form by padding the number to twelve digits: 7 ends
// in 000000000007. The fixed 4 and 8 keep the version and variant valid. The result has 48
// characters, which fits the buffer.
std::string sessionNumber(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "mcp-session-00000000-0000-4000-8000-%012d", i);
  return buf;
}

// Sixteen streams fit and the seventeenth gets 503. Each has its own session, since a repeated one
// would be refused with 409 before the overall limit could show.
TEST_F(McpEndpoint, StreamsAreLimitedInAllAndFreedWhenTheirClientLeaves) {
  mcp::EventStreams& streams = server_.server().services().mcp.streams();
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<RawClient>(server_.port()));
    open.back()->openStream(sessionNumber(i));
    // Waiting for each head before opening the next makes sure that the stream has been admitted,
    // so the count is exact when the extra one arrives.
    ASSERT_TRUE(open.back()->readHead().starts_with("HTTP/1.1 200")) << i;
  }
  RawClient extra(server_.port());
  extra.openStream(sessionNumber(99));
  EXPECT_TRUE(extra.readHead().starts_with("HTTP/1.1 503"));

  open.pop_back();  // a client that leaves frees its place
  // The server notices a departed client some time after the socket closes. Without this wait the
  // next request could still find all sixteen places taken and get 503.
  ASSERT_TRUE(test::waitUntil([&] { return streams.openCount() == 15; }));
  RawClient again(server_.port());
  // Uses the session refused above, which shows that a refusal leaves nothing behind to block it:
  // a leftover entry would give 409.
  again.openStream(sessionNumber(99));
  EXPECT_TRUE(again.readHead().starts_with("HTTP/1.1 200"));
}

// Builds its own server because the test closes it while a stream is open.
TEST(McpEndpointShutdown, ClosingTheServerEndsOpenStreamsAtOnce) {
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  auto s = std::make_unique<RunningServer>(config::defaultConfig());
  RawClient stream(s->port());
  stream.openStream(kSession);
  ASSERT_TRUE(stream.readHead().starts_with("HTTP/1.1 200"));
  // The shutdown fails when a request still runs at the end of its grace: the stream did not.
  auto closed = s->server().Close();
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // result.
  EXPECT_TRUE(closed) << closed.error().message();
  // The client must see the end as well, by a last chunk or a closed connection, while the server
  // object still exists.
  EXPECT_TRUE(stream.ends(1s));
  s.reset();
}

}  // namespace
}  // namespace keldaro::server

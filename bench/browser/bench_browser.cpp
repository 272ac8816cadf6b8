// The fetch proxy's cost for a 1 MiB page: GET /api/v1/browser/page (curl on the host, the answer
// in Base64 over the session, decoded, rewritten and served) and GET /api/v1/browser/resource (the
// same without rewriting), against OpenSSH's `ssh host curl -s URL` over a master connection, to
// the same sshd and the same web server on loopback, alternated run by run in the same run.
// Target: the page route within 1.2x of the anchor (medians). A breakdown runs the fetch's own shell
// line through SSHManager::ExecuteCommand and through the same ssh master, to tell the host's share
// (curl, Base64, the extra processes) from the server's (decoding, rewriting, answering).
// Knobs (environment): BENCH_BROWSER_RUNS (default 30), BENCH_BROWSER_WARMUP (3).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "../ssh/openssh_client.h"
#include "../stats.h"
#include "browser/fetch.h"
#include "support/api_server.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace keldaro::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Command = std::function<Result<void>()>;

constexpr char kToken[] = "bench-token";

// 1 MiB of markup with a link every 4 KiB, the page a rewrite has to walk.
constexpr const char* kSite = R"py(
import http.server
unit = b'<p><a href="/next">next</a> <img src="i.png"> ' + b"x" * 4045 + b"</p>\n"
body = b"<html><head><title>MiB</title></head><body>" + unit * 256 + b"</body></html>"
body = body + b" " * (1048576 - len(body))
class Site(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
print(server.server_address[1], flush=True)
server.serve_forever()
)py";

int failWith(const std::string& what) {
  fmt::print(stderr, "browser bench failed: {}\n", what);
  return 1;
}

int run() {
  const int runs = envCount("BENCH_BROWSER_RUNS", 30);
  const int warmup = envCount("BENCH_BROWSER_WARMUP", 3);
  spdlog::set_level(spdlog::level::warn);
  test::TempDir dir;
  test::ScopedChdir chdir(dir.path());
  auto sshd = test::SshServer::start();
  if (!sshd) return failWith("sshd did not start");
  test::ChildProcess site({.argv = {"python3", dir.write("site.py", kSite).string()}});
  for (int i = 0; i < 200 && site.out().find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (site.out().find('\n') == std::string::npos) return failWith("the web server did not start: " + site.err());
  const std::string target = "http://127.0.0.1:" + site.out().substr(0, site.out().find('\n')) + "/page.html";

  auto cfg = std::make_shared<config::Config>(config::defaultConfig());
  cfg->auth.apiToken = kToken;
  auto api = test::ApiServer::start(cfg);
  if (!api) return failWith(api.error().message());
  auto session = (*api)->server().sshManager()->Connect(
      ssh::ConnectRequest{.Host = sshd->host(), .Port = sshd->port(), .Username = sshd->user(),
                          .KeyFile = sshd->privateKeyPath().string()});
  if (!session) return failWith("connect: " + session.error().message());
  const std::string base = fmt::format("http://127.0.0.1:{}/api/v1/browser/", (*api)->server().port());
  const std::string query = "?sessionId=" + (*session)->ID + "&url=" + test::percentEncoded(target);
  auto route = [&](const std::string& name, size_t atLeast) -> Command {
    return [&, url = base + name + query, atLeast]() -> Result<void> {
      auto res = test::fetch({.url = url, .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
      if (res.status != 200 || res.body.size() < atLeast) {
        return fail(fmt::format("{}: {} with {} bytes: {}", name, res.status, res.body.size(), res.body.substr(0, 200)));
      }
      return {};
    };
  };
  Command page = route("page", 1 << 20);
  auto line = browser::buildFetchCommand({.sessionId = (*session)->ID, .url = target});
  auto manager = (*api)->server().sshManager();
  const std::string id = (*session)->ID;
  Command exec = [&]() -> Result<void> {
    auto out = manager->ExecuteCommand(id, *line);
    if (!out) return fail(out.error().message());
    return {};
  };
  Command resource = route("resource", 1 << 20);

  auto ssh = OpenSshClient::open(
      {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "ControlMaster=auto", "-o",
       "ControlPath=" + (dir.path() / "cm").string(), "-o", "ControlPersist=60", "-i", sshd->privateKeyPath().string(),
       "-p", std::to_string(sshd->port()), "-o", "StrictHostKeyChecking=no", "-o",
       "UserKnownHostsFile=" + (dir.path() / "ssh_known_hosts").string()},
      sshd->user() + "@" + sshd->host(), dir.path() / "ssh-stderr.log");
  if (!ssh) return failWith(ssh.error().message());
  auto master = MasterConnection::start(**ssh);
  if (!master) return failWith(master.error().message());
  Command anchor = [&] { return (*ssh)->run({}, {"curl", "-s", "-o", "/dev/stdout", target}); };
  Command anchorLine = [&] { return (*ssh)->run({}, {*line}); };

  std::vector<double> pageMs, resourceMs, anchorMs, execMs, lineMs;
  for (int i = 0; i < warmup + runs; ++i) {
    for (auto [command, into] : {std::pair{&page, &pageMs}, std::pair{&resource, &resourceMs}, std::pair{&anchor, &anchorMs},
                                 std::pair{&exec, &execMs}, std::pair{&anchorLine, &lineMs}}) {
      auto start = Clock::now();
      if (auto r = (*command)(); !r) return failWith(r.error().message());
      if (i >= warmup) into->push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  Latency p = summarise(pageMs), r = summarise(resourceMs), a = summarise(anchorMs);
  fmt::print("1 MiB page from a web server on the host, {} runs alternating, one session to a loopback sshd\n", runs);
  fmt::print("  GET /api/v1/browser/page (rewritten)   median {:.1f} ms  p90 {:.1f} ms\n", p.median, p.p90);
  fmt::print("  GET /api/v1/browser/resource (as is)   median {:.1f} ms  p90 {:.1f} ms\n", r.median, r.p90);
  fmt::print("  ssh host curl -s URL (master conn.)    median {:.1f} ms  p90 {:.1f} ms\n", a.median, a.p90);
  Latency e = summarise(execMs), l = summarise(lineMs);
  fmt::print("  the fetch's shell line alone: SSHManager::ExecuteCommand median {:.1f} ms, ssh over the master {:.1f} ms\n",
             e.median, l.median);
  double ratio = p.median / a.median;
  fmt::print("  ratio page/anchor {:.2f}x, resource/anchor {:.2f}x  target <= 1.2x: {}\n", ratio, r.median / a.median,
             ratio <= 1.2 ? "met" : "NOT MET");
  return 0;
}

}  // namespace
}  // namespace keldaro::bench

int main() { return keldaro::bench::run(); }

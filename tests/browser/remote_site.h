/*
 * Provides a web site with fixed answers for the fetch tests and the function that launches it.
 * startRemoteSite writes the embedded script to disk, runs it with python3 in the second host's
 * namespace and reads the port from its standard output. The script binds port 0, so the system
 * picks a free one, and prints the number only once the socket is listening; a caller that has the
 * port can connect at once. GET paths each give one prepared answer, such as a redirect, a cookie
 * or an endless-looking body, while POST and PUT echo the body and some request headers.
 */
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace keldaro::test {

// The target site of the fetch proxy's tests, a Python http.server. It listens on the loopback
// address of the second host's network namespace, so only a curl that runs on that host reaches it.
inline constexpr const char* kRemoteSite = R"py(
import http.server, re, sys, time

ARTICLE = b"""<!doctype html><html><head><base href="http://elsewhere.test/"><title>Article</title>
<meta http-equiv="Content-Security-Policy" content="default-src 'none'">
<link rel="stylesheet" href="style.css" integrity="sha384-x" crossorigin="anonymous"></head>
<body><a href='/about' target="_blank">about</a> <a href="mailto:me@site.test">mail</a>
<img src="pic.png" srcset="pic.png 1x, pic@2x.png 2x"><img src=raw.png>
<form action="/echo" method="post"><input name="q"></form>
<script src="app.js"></script></body></html>"""

def png():
    # A valid 1x1 red PNG, so a browser can tell a loaded image from a broken one.
    import struct, zlib
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))

# The page the browser test shows: its own scripts fetch, open windows and change history, the
# way real pages do, and it records what it could and could not reach.
E2E = b"""<!doctype html><html><head><title>E2E page</title><link rel="stylesheet" href="style.css"></head>
<body><h1>Proxied through the second host</h1><img id="quoted" src="dot.png" width="40" height="40"><img id=bare src=dot.png width=40 height=40>
<script>
async function run() {
  const r = {};
  try { r.fetch = await (await fetch("data.json")).text(); } catch (e) { r.fetch = "error: " + e; }
  r.xhr = await new Promise((done) => {
    const x = new XMLHttpRequest();
    x.open("GET", "/e2e/data.json");
    x.onload = () => done(x.responseText);
    x.onerror = () => done("error");
    x.send();
  });
  try { r.parent = String(parent.document.title); } catch (e) { r.parent = "blocked"; }
  try { r.storage = String(localStorage.length); } catch (e) { r.storage = "blocked"; }
  // Nothing rewrites a dynamic import: the referer fallback has to catch it.
  try { r.module = (await import("/e2e/mod.js")).value; } catch (e) { r.module = "error: " + e; }
  r.href = location.href;
  window.open("other.html");
  try { history.pushState({}, "", "moved.html"); } catch (e) {}
  window.__result = r;
  document.body.dataset.done = "1";
}
window.addEventListener("load", run);
</script></body></html>"""

class Site(http.server.BaseHTTPRequestHandler):
    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if body is not None:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        p = self.path
        if p == "/page":
            self.reply(200, "<html><head><meta charset=gbk><title> 你好 </title></head><body>中文</body></html>".encode("gbk"),
                       [("Content-Type", "text/html")])
        elif p == "/r1":
            self.reply(301, b"moved", [("Location", "/r2"), ("X-Step", "r1")])
        elif p == "/r2":
            self.reply(302, b"found", [("Location", "http://127.0.0.1:%d/final" % self.server.server_port), ("X-Step", "r2")])
        elif p == "/p1":
            self.reply(301, b"moved", [("Location", "/p2")])
        elif p == "/p2":
            self.reply(302, b"found", [("Location", "/dir/article.html")])
        elif p == "/final":
            self.reply(200, b"final", [("X-Step", "final"), ("Set-Cookie", "seen=yes; Path=/")])
        elif p == "/cookie":
            self.reply(200, ("cookie=" + self.headers.get("Cookie", "")).encode())
        elif p == "/to-file":
            self.reply(302, b"", [("Location", "file:///etc/passwd")])
        elif p == "/dir/article.html":
            self.reply(200, ARTICLE, [("Content-Type", "text/html; charset=utf-8"), ("Set-Cookie", "a=1"),
                                      ("X-Frame-Options", "DENY"), ("Content-Security-Policy", "default-src 'none'"),
                                      ("Cache-Control", "max-age=3600")])
        elif p == "/dir/style.css":
            self.reply(200, "body{background:url( 'bg.png' )} /* 中文 */".encode("gbk"),
                       [("Content-Type", "text/css; charset=GBK"), ("Cache-Control", "max-age=60"), ("X-Kept", "yes")])
        elif p == "/dir/pic.png":
            self.reply(200, b"\x89PNG\r\n\x1a\nfake", [("Content-Type", "image/png"), ("Set-Cookie", "b=2")])
        elif p == "/dir/plain.css":
            # No content type: the path tells what it is.
            self.reply(200, b"a{b:url(c.png)}")
        elif p == "/e2e/index.html":
            self.reply(200, E2E, [("Content-Type", "text/html; charset=utf-8")])
        elif p == "/e2e/style.css":
            self.reply(200, b"body{background-color:rgb(0,128,0);color:#fff;font:24px sans-serif}", [("Content-Type", "text/css")])
        elif p == "/e2e/dot.png":
            self.reply(200, png(), [("Content-Type", "image/png")])
        elif p == "/e2e/mod.js":
            self.reply(200, b"export const value = 'a module from the second host';", [("Content-Type", "text/javascript")])
        elif p == "/e2e/data.json":
            self.reply(200, b'{"from":"the second host"}', [("Content-Type", "application/json")])
        elif p == "/range.bin":
            data = bytes(range(256)) * 4
            m = re.match(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
            if m:
                a, b = int(m.group(1)), int(m.group(2))
                self.reply(206, data[a:b + 1], [("Content-Range", "bytes %d-%d/%d" % (a, b, len(data))),
                                               ("Content-Type", "application/octet-stream")])
            else:
                self.reply(200, data, [("Content-Type", "application/octet-stream")])
        elif p == "/empty":
            self.reply(200, b"", [("Content-Type", "text/html")])
        elif p == "/blank":
            self.reply(200, b"  \n\t ", [("Content-Type", "text/html")])
        elif p == "/big":
            # No length: only the cap in the command line stops it.
            self.send_response(200)
            self.end_headers()
            chunk = b"x" * 65536
            try:
                for _ in range(33 * 16 + 1):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif p == "/slow":
            # A page that takes its time: 1 KiB every 100 ms for half a minute.
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.end_headers()
            try:
                for _ in range(300):
                    self.wfile.write(b"<p>" + b"s" * 1017 + b"</p>")
                    self.wfile.flush()
                    time.sleep(0.1)
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self.reply(404, b"nothing here", [("Content-Type", "text/plain")])

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.reply(200, body, [("X-Method", self.command), ("X-Referer", self.headers.get("Referer", "")),
                               ("X-Accept", self.headers.get("Accept", "")),
                               ("Content-Type", self.headers.get("X-Answer-Type", "application/octet-stream"))])

    do_PUT = do_POST

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
print(server.server_address[1], flush=True)
server.serve_forever()
)py";

// Starts the site inside `ns` (its script written into `dir`) and returns its port; 0 after
// failing the test with the reason.
inline int startRemoteSite(const NetNamespace& ns, TempDir& dir, std::unique_ptr<ChildProcess>& site) {
  // The script compares the whole request target, query included, so "/page?x=1" falls through to
  // the 404 branch like any unknown path. Its numbers matter to the tests: /big sends 33 * 16 + 1
  // = 529 chunks of 65536 bytes, 34668544 in all, which is just past a cap of 32 MiB (33554432).
  // /range.bin answers "bytes=0-9" with ten bytes and "bytes 0-9/1024", but a range without an end
  // does not match its pattern and gets the full 1024 bytes with status 200.
  auto script = dir.write("site.py", kRemoteSite);
  // The lambda fills the caller's pointer by reference, and the check below reads it straight
  // away, so the lambda must have run by the time this call returns.
  runInNamespace(ns, [&] {
    // The process is owned by the caller's pointer and outlives this function; it serves until the
    // caller resets or destroys that pointer. A process already held there is replaced.
    site = std::make_unique<ChildProcess>(ChildProcess::Options{.argv = ns.wrap({"python3", script.string()})});
  });
  // The null test has to come first: the pointer stays empty if the lambda never assigned it, and
  // started() may only be asked of a real object.
  if (!site || !site->started()) {
    // ADD_FAILURE records the failure and lets the function go on to its return. The ASSERT macros
    // would not compile here, because they return without a value and this function returns int.
    ADD_FAILURE() << "the site did not start";
    // Zero works as the failure value because a listening socket never has port 0; binding to 0
    // makes the system choose another number.
    return 0;
  }
  // Waits for the line break and not just for some output, since a pipe may deliver the digits in
  // pieces: "43" out of "43211\n" would otherwise be taken for port 43. The script must flush its
  // print, as Python buffers output to a pipe and serve_forever does not return, so an unflushed
  // port would sit in the buffer until the ten seconds ran out.
  if (!waitUntil([&] { return site->out().find('\n') != std::string::npos; }, std::chrono::seconds(10))) {
    // Standard error goes into the message because that is where Python prints its traceback, for
    // instance when the script has a syntax error.
    ADD_FAILURE() << "the site printed no port: " << site->err();
    return 0;
  }
  // std::stoi stops at the first character that is not a digit, so "43211\n" gives 43211. It
  // throws when the text does not start with a number, so the port must stay the first thing the
  // script prints to standard output.
  return std::stoi(site->out());
}

}  // namespace keldaro::test

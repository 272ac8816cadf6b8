#include "browser/runtime_script.h"

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace keldaro::browser {
namespace {

using namespace std::chrono_literals;

// Stands in for the browser: just enough of window, document and elements for the hooks to
// install, recording what they pass on. The checks run after the runtime, and print "ok" last.
constexpr std::string_view kHarness = R"JS(
const posted = [];
const fetched = [];
class Element {
  constructor(tag) { this.tagName = tag.toUpperCase(); this.attrs = {}; this.nodeType = 1; }
  setAttribute(n, v) { this.attrs[String(n).toLowerCase()] = String(v); }
  getAttribute(n) { const k = String(n).toLowerCase(); return k in this.attrs ? this.attrs[k] : null; }
}
class XHR { open(method, u) { this.url = u; } }
globalThis.window = globalThis;
globalThis.Element = Element;
globalThis.XMLHttpRequest = XHR;
globalThis.fetch = (input) => { fetched.push(input); return Promise.resolve(); };
window.parent = { postMessage: (m, origin) => posted.push([m, origin]) };
window.open = () => "opened";
window.addEventListener = () => {};
globalThis.history = { pushState() { return "pushed"; }, replaceState() {} };
globalThis.location = { href: "https://frame.invalid/" };
const listeners = {};
globalThis.document = { readyState: "complete", title: "Shop", documentElement: null,
                        addEventListener(type, fn) { listeners[type] = fn; } };
// FormData over a stand-in form: its fields are a list of pairs.
globalThis.FormData = class { constructor(f) { this.fields = f.fields || []; } [Symbol.iterator]() { return this.fields[Symbol.iterator](); } };
function submit(form) {
  const ev = { target: form, prevented: false, preventDefault() { this.prevented = true; } };
  listeners.submit(ev);
  return ev.prevented;
}
window.__KELD_CFG__ = { base: "http://h/api/v1/browser", sid: "s 1", token: "p&t", page: "https://x.org/a/b.html" };
const P = "http://h/api/v1/browser";
const enc = encodeURIComponent;
const res = (u) => P + "/resource?sessionId=s%201&url=" + enc(u) + "&token=p%26t";
const page = (u) => P + "/page?sessionId=s%201&url=" + enc(u) + "&token=p%26t";
function eq(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    console.log("FAIL " + what + "\n  got  " + JSON.stringify(got) + "\n  want " + JSON.stringify(want));
    process.exitCode = 1;
  }
}
function check() {
  eq(posted.shift(), [{ type: "keld-state", url: "https://x.org/a/b.html", title: "Shop" }, "*"], "report when parsed");

  fetch("/api/data?q=1"); fetch("data:,x"); fetch(P + "/resource?url=already");
  fetch(new Request("https://y.org/r.json"));
  eq(fetched.slice(0, 3), [res("https://x.org/api/data?q=1"), "data:,x", P + "/resource?url=already"], "fetch");
  eq(fetched[3].url, res("https://y.org/r.json"), "fetch with a request object");

  const x = new XMLHttpRequest(); x.open("GET", "../c.json");
  eq(x.url, res("https://x.org/c.json"), "xhr");

  const a = new Element("a"); a.setAttribute("HREF", "/p#s");
  eq([a.attrs.href, a.getAttribute("href")], [page("https://x.org/p#s"), "/p#s"], "a href");
  const l = new Element("link"); l.setAttribute("href", "s.css");
  eq(l.attrs.href, res("https://x.org/a/s.css"), "link href");
  const f = new Element("iframe"); f.setAttribute("src", "//z.org/e");
  eq(f.attrs.src, page("https://z.org/e"), "iframe src");
  const i = new Element("img"); i.setAttribute("srcset", "i.png 1x, data:image/gif;base64,R0,lG 2x");
  eq(i.attrs.srcset, res("https://x.org/a/i.png") + " 1x, data:image/gif;base64,R0,lG 2x", "srcset");
  const d = new Element("div"); d.setAttribute("style", "background:url('/bg.png')");
  eq(d.attrs.style, "background:url('" + res("https://x.org/bg.png") + "')", "style");
  const m = new Element("a"); m.setAttribute("href", "mailto:a@b.c"); m.setAttribute("title", "/t");
  eq([m.attrs.href, m.attrs.title], ["mailto:a@b.c", "/t"], "untouched attributes");
  const fm = new Element("form"); fm.setAttribute("action", "/buy");
  eq(fm.attrs.action, page("https://x.org/buy"), "form action");

  eq(window.open("/next"), null, "window.open opens nothing");
  eq(posted.shift(), [{ type: "keld-navigate", url: "https://x.org/next" }, "*"], "keld-navigate");
  eq(window.open("javascript:void(0)"), "opened", "other addresses open");

  eq(history.pushState({}, "", "/moved?x=1"), "pushed", "pushState does its work");
  eq(posted.shift(), [{ type: "keld-state", url: "https://x.org/moved?x=1", title: "Shop" }, "*"], "keld-state");
  // Later references resolve against the new address.
  fetch("rel"); eq(fetched[4], res("https://x.org/rel"), "after pushState");

  // POST keeps the action's query, so the action itself becomes a proxy address.
  const post1 = new Element("form"); post1.method = "post"; post1.attrs.action = "/login";
  eq([submit(post1), post1.attrs.action], [false, page("https://x.org/login")], "POST form action");
  const post2 = new Element("form"); post2.method = "post";
  eq([submit(post2), post2.attrs.action], [false, page("https://x.org/moved?x=1")], "POST form without action");
  // GET would replace that query with the fields: the runtime navigates to the real address.
  const get1 = new Element("form"); get1.method = "get"; get1.attrs.action = page("https://x.org/search?old=1");
  get1.fields = [["q", "红 茶"], ["page", "2"]];
  eq(submit(get1), true, "GET form is taken over");
  eq(posted.shift(), [{ type: "keld-navigate", url: "https://x.org/search?q=%E7%BA%A2+%E8%8C%B6&page=2" }, "*"], "GET form target");
  const get2 = new Element("form"); get2.fields = [["a", "1"]];
  eq(submit(get2), true, "GET form without action");
  eq(posted.shift(), [{ type: "keld-navigate", url: "https://x.org/moved?a=1" }, "*"], "GET form to the current page");

  eq(posted.length, 0, "nothing else posted");
}
)JS";

// Removes the tags the script carries for use in HTML, because Node takes bare JavaScript. EXPECT
// does not stop the function, so a changed tag is reported and the text is still cut by the
// lengths of the expected ones.
std::string scriptBody() {
  std::string_view s = runtimeScript();
  constexpr std::string_view kOpen = "<script>", kClose = "</script>";
  EXPECT_TRUE(s.starts_with(kOpen));
  EXPECT_TRUE(s.ends_with(kClose));
  s.remove_prefix(kOpen.size());
  s.remove_suffix(kClose.size());
  return std::string(s);
}

// An HTML parser ends a script at the first closing tag, even inside a string or a comment of the
// script, and the rest would show up as page text. After "<!--" it may also skip the real closing
// tag. The outer tags are already gone from body, so a match can only come from the script's own
// content.
TEST(RuntimeScript, IsOneScriptElementThatNothingInsideCanEnd) {
  std::string body = scriptBody();
  // The search leaves out the final >, because a space or a slash after the name ends the element
  // as well. Browsers ignore the case of tag names, hence the second spelling.
  EXPECT_EQ(body.find("</script"), std::string::npos);
  EXPECT_EQ(body.find("</SCRIPT"), std::string::npos);
  EXPECT_EQ(body.find("<!--"), std::string::npos);
}

// A second set of hooks would post its messages twice. check() takes messages from the queue in
// order and wants it empty at the end, so a doubled message fails the run. A wrong value does not
// stop the script: eq() prints it and sets the exit code, so one run lists all mismatches.
TEST(RuntimeScript, HooksRewriteRequestsAttributesAndNavigation) {
  test::TempDir dir;
  // The runtime twice: a second copy in the same window must do nothing.
  auto path = dir.write("runtime.js", std::string(kHarness) + scriptBody() + "\n" + scriptBody() +
                                          "\ncheck();\nif (!process.exitCode) console.log(\"ok\");\n");
  test::ChildProcess node({.argv = {"node", path.string()}});
  ASSERT_TRUE(node.started()) << "node is needed to run the injected runtime";
  auto status = node.wait(30s);
  // No status means that the script was still running after the 30 seconds.
  ASSERT_TRUE(status.has_value()) << "node did not finish";
  EXPECT_EQ(*status, 0) << node.out() << node.err();
  // "ok" is printed after check() has returned, so exactly this output shows that the script got
  // to its end and that no mismatch was printed before.
  EXPECT_EQ(node.out(), "ok\n") << node.err();
}

}  // namespace
}  // namespace keldaro::browser

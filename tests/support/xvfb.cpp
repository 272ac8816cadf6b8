#include "support/xvfb.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"
#include "support/wait.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace keldaro::test {

using namespace std::chrono_literals;

namespace {

// Several test processes start servers at once: each tries numbers from its own spot, and a
// number another server holds makes Xvfb exit, so the next one is tried.
constexpr int kAttempts = 20;

struct DisplayConnection {
  explicit DisplayConnection(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {}
  ~DisplayConnection() {
    if (dpy) XCloseDisplay(dpy);
  }
  Display* dpy;
};

// The process that holds display `number`, from the X server's lock file; -1 when unknown.
pid_t lockHolder(int number) {
  std::string text = readFile("/tmp/.X" + std::to_string(number) + "-lock");
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

Xvfb::Xvfb() {
  std::string failures;
  int first = 100 + static_cast<int>(::getpid() % 400) * 2;
  for (int i = 0; i < kAttempts && display_.empty(); ++i) {
    std::string display = ":" + std::to_string(first + i);
    auto server = std::make_unique<ChildProcess>(ChildProcess::Options{
        .argv = {"Xvfb", display, "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset"}});
    if (!server->started()) {
      ADD_FAILURE() << "cannot start Xvfb (is the xvfb package installed?)";
      return;
    }
    bool ready = waitUntil(
        [&] {
          if (server->wait(0ms)) return true;  // ended: the number is taken
          DisplayConnection c(display);
          return c.dpy != nullptr;
        },
        10s);
    // The display may answer from another test's server that won the number while ours is
    // still on its way out: the lock file names the owner.
    if (ready && !server->wait(0ms) && lockHolder(first + i) == server->pid()) {
      display_ = display;
      server_ = std::move(server);
    } else {
      failures += display + ": " + server->err() + "\n";
    }
  }
  if (display_.empty()) ADD_FAILURE() << "no Xvfb display could be started:\n" << failures;
}

Xvfb::~Xvfb() {
  // Asked first, so that it removes its lock file and socket; the ChildProcess kills it if not.
  if (server_) {
    server_->signal(SIGTERM);
    server_->wait(5s);
  }
}

std::optional<std::string> Xvfb::xdotool(std::vector<std::string> args) const {
  args.insert(args.begin(), {"env", "DISPLAY=" + display_, "xdotool"});
  ChildProcess p({.argv = args});
  auto st = p.wait(10s);
  if (!st || *st != 0) return std::nullopt;
  return p.out();
}

std::optional<unsigned long> Xvfb::findWindow(const std::string& name) const {
  // Regular-expression metacharacters in the name are matched as themselves.
  std::string pattern = std::regex_replace(name, std::regex(R"([\[\]\\^$.|?*+(){}])"), R"(\$&)");
  auto out = xdotool({"search", "--name", pattern});
  if (!out || out->empty()) return std::nullopt;
  return std::stoul(*out);
}

bool Xvfb::isViewable(unsigned long window) const {
  DisplayConnection c(display_);
  if (!c.dpy) return false;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(c.dpy, window, &attrs)) return false;
  return attrs.map_state == IsViewable;
}

bool Xvfb::requestClose(unsigned long window) const {
  DisplayConnection c(display_);
  if (!c.dpy) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(c.dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(c.dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(c.dpy, window, False, NoEventMask, &ev);
  XSync(c.dpy, False);
  return sent != 0;
}

std::string Xvfb::pixelAt(int x, int y) const {
  ChildProcess p({.argv = {"import", "-display", display_, "-window", "root", "-crop",
                           "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"}});
  auto st = p.wait(20s);
  if (!st || *st != 0) return "import failed: " + p.err();
  std::smatch m;
  std::string out = p.out();
  if (!std::regex_search(out, m, std::regex("#[0-9A-Fa-f]{6}"))) return "no colour in: " + out;
  return m.str();
}

}  // namespace keldaro::test

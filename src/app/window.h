#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "utils/result.h"

namespace keldaro::app {

// The desktop window layer: one native window hosting the system's web engine (GTK 3 and
// WebKitGTK on Linux). It knows nothing of the API server, so the updater and the file picker
// use it as well.
//
// Thread safety: call initGui, create windows and call every Window member on one thread, the
// GUI thread, except Dispatcher::post, which any thread may call.

// Connects to the display. Call once, before any window or dialog, only when a window is wanted:
// headless runs never need a display. Fails with the reason when no display can be opened.
[[nodiscard]] Result<void> initGui();

struct WindowOptions {
  std::string title;
  int width = 1200;
  int height = 800;
  bool devTools = false;  // the engine's inspector: debug mode only
  // The engine's profile (cookies, storage) and its caches; empty leaves the engine's defaults.
  std::filesystem::path dataDir;
  std::filesystem::path cacheDir;
  bool disableGpu = false;  // no hardware acceleration (remote desktops, broken drivers)
  bool noProxy = false;     // talk to the loopback API directly, never through a system proxy
};

// Runs tasks on the GUI thread. Outlives its window safely: once the window is gone, posted
// tasks are dropped instead of touching it.
class Dispatcher {
 public:
  struct State;
  explicit Dispatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Any thread. `task` runs later on the GUI thread while the window lives; an exception it
  // throws is logged there and goes no further.
  void post(std::function<void()> task) const;

 private:
  std::shared_ptr<State> state_;
};

class Window {
 public:
  // Makes the window (hidden until run) with its web view. REQUIRES: initGui succeeded.
  [[nodiscard]] static Result<std::unique_ptr<Window>> create(const WindowOptions& options);
  // Destroys the window and its web view; tasks still queued for it are dropped.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void setTitle(const std::string& title);
  // The window's size in pixels; the user may resize it freely afterwards.
  void setSize(int width, int height);
  // Adds a script that runs at the start of every top-level document, before the page's own.
  // Takes effect from the next navigation.
  void addInitScript(const std::string& script);
  void navigate(const std::string& url);
  // Makes `window[name](...args)` in the page call `fn` on the GUI thread with the arguments as
  // a JSON array; the page's promise resolves with `fn`'s result, which must be JSON text, or is
  // rejected with the message of what `fn` threw. Bind before navigating.
  void bind(const std::string& name, std::function<std::string(const std::string& argsJson)> fn);
  // Runs `script` in the current page; its result is ignored.
  void eval(const std::string& script);
  // Shows the window above the others and gives it the focus, restoring it when minimised.
  void present();
  // Shows the window and runs the event loop until the user closes it or terminate() is called.
  void run();
  // Ends run(); may be called from a task before or during run.
  void terminate();
  Dispatcher dispatcher() const;

  struct Impl;

 private:
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldaro::app

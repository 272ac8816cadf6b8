#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keldaro::test {

class ChildProcess;

// An Xvfb X server on a display number of its own, killed with the object. A failure to start
// fails the test (never a skip): window tests cannot mean anything without it.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"

  // The first top-level window whose name contains `name`, as xdotool finds it.
  std::optional<unsigned long> findWindow(const std::string& name) const;
  // True iff the window is mapped and viewable.
  bool isViewable(unsigned long window) const;
  // Asks the window to close the way a window manager's close button does (WM_DELETE_WINDOW).
  bool requestClose(unsigned long window) const;
  // The colour "#RRGGBB" of the screen's pixel at x, y, from a screenshot of the root window.
  std::string pixelAt(int x, int y) const;
  // Runs an xdotool command on this display; its standard output, or nullopt when it failed.
  std::optional<std::string> xdotool(std::vector<std::string> args) const;

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

}  // namespace keldaro::test

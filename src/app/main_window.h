#pragma once

#include <string>

namespace keldaro::app {

// What the desktop window of the program shows and injects: its title, size, address, the
// console banner of window mode and the scripts that run at the start of every page.

// The head every title starts with; a second start looks for it when it asks for a raise.
inline constexpr char kMainWindowTitleHead[] = "Keldaro 连接平台 - [API: ";

// "Keldaro 连接平台 - [API: <api> | Web: <page>]".
std::string mainWindowTitle(int apiPort, int pagePort);

struct WindowDimensions {
  int width = 0;
  int height = 0;
  bool operator==(const WindowDimensions&) const = default;
};
// The size to open at from the saved one: 1200 × 800 when either side was never saved (0 or
// less), then at least 640 × 480.
WindowDimensions mainWindowSize(int savedWidth, int savedHeight);

// "http://localhost:<page>".
std::string getFrontendURL(int pagePort);

// The console lines of window mode, each ending in a line feed.
std::string asciiBanner(int apiPort, int pagePort, const std::string& mode, bool gpuDisabled);

// Both scripts act only in the top-level page and talk to the program only through the API.
// A small box at the bottom right naming the two addresses; it fades while the pointer is near.
std::string statusOverlayScript(int apiPort, int pagePort);
// Posts the window's outer size to /api/v1/settings/main-window-size 600 ms after the page has
// loaded and 400 ms after the last resize; never a side under 100, never the same size twice in
// a row.
std::string windowSizeScript(int apiPort);

}  // namespace keldaro::app

#pragma once

#include <functional>
#include <memory>
#include <string>

namespace keldaro::app {

// Native dialogs, GTK on Linux. Every function runs on the GUI thread (see window.h) and needs
// initGui to have succeeded; each modal one returns when the user has closed it.

// A box with `text`, an error icon and an OK button.
void showErrorBox(const std::string& caption, const std::string& text);
// A box with `text`, a warning icon and Yes and No buttons; true iff the user answered Yes.
bool askYesNo(const std::string& caption, const std::string& text);

// A small window with one line of text over a progress bar, shown while `work` runs on a
// thread of its own. `work` may call the view from that thread; its changes reach the window
// through the GUI thread's loop. The window cannot be closed by the user: it goes when `work`
// returns, and only then does runWithProgress return.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void setText(const std::string& text) = 0;
  virtual void setPercent(int percent) = 0;  // 0..100
};
void runWithProgress(const std::string& title, const std::string& text, const std::function<void(ProgressView&)>& work);

}  // namespace keldaro::app

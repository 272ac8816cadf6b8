#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/window.h"
#include "transfer/file_picker.h"

namespace keldaro::app {

// The open-file dialog (GtkFileChooserNative, several files at once) shown on the window's GUI
// thread for a server's direct uploads. Made before the window exists, so the server can be
// given it at start: until attach() and after detach() there is no window to show a dialog
// over, and picks answer errFilePickUnsupported.
//
// Thread safety: every member may be called from any thread. A pick blocks its caller, never
// the GUI thread, until the dialog is closed (at most kPickDeadline).
class GtkFilePicker final : public transfer::FilePicker {
 public:
  static constexpr auto kPickDeadline = std::chrono::minutes(30);

  GtkFilePicker() = default;
  // REQUIRES: detach() has run or no pick is waiting.
  ~GtkFilePicker() override;
  GtkFilePicker(const GtkFilePicker&) = delete;
  GtkFilePicker& operator=(const GtkFilePicker&) = delete;

  // Shows later dialogs through `dispatcher`'s window.
  void attach(Dispatcher dispatcher);
  // No window any more: picks waiting for a dialog answer errFilePickUnsupported now.
  void detach();

  [[nodiscard]] Result<std::vector<std::string>> pickLocalFiles() override;

  struct Call;

 private:
  // Guards dispatcher_ and waiting_. A leaf lock: held only to copy or change them.
  std::mutex mu_;
  std::optional<Dispatcher> dispatcher_;
  std::vector<std::shared_ptr<Call>> waiting_;
};

}  // namespace keldaro::app

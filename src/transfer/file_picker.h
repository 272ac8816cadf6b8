#pragma once

#include <string>
#include <vector>

#include "utils/result.h"

namespace keldaro::transfer {

// The workstation's own open-file dialog, as the server is given it. The window build hands the
// server one over its window (app/file_picker.h); a headless server has none and uses
// NoFilePicker.
//
// Thread safety: pickLocalFiles may be called from any thread, by several requests at once.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Shows the dialog and blocks until it is closed. The chosen files as absolute local paths, in
  // the dialog's order; errFilePickCancelled when the user chose nothing, errFilePickUnsupported
  // when there is no dialog to show; any other error when the dialog could not be shown.
  [[nodiscard]] virtual Result<std::vector<std::string>> pickLocalFiles() = 0;
};

// "file pick cancelled", ErrorKind::Canceled.
Error errFilePickCancelled();
// "file pick unsupported", ErrorKind::Unsupported.
Error errFilePickUnsupported();
// True iff `error` is errFilePickCancelled() / errFilePickUnsupported().
bool isFilePickCancelled(const Error& error);
bool isFilePickUnsupported(const Error& error);

// No dialog on this system: every pick answers errFilePickUnsupported at once.
class NoFilePicker final : public FilePicker {
 public:
  [[nodiscard]] Result<std::vector<std::string>> pickLocalFiles() override { return fail(errFilePickUnsupported()); }
};

}  // namespace keldaro::transfer

/*
 * Makes the two picker errors and recognises them by kind and exact text together, so another
 * Canceled or Unsupported error does not match.
 */
#include "transfer/file_picker.h"

namespace keldaro::transfer {
namespace {

// Shared by makers and tests, keeping both in step.
constexpr char kCancelled[] = "file pick cancelled";
constexpr char kUnsupported[] = "file pick unsupported";

}  // namespace

Error errFilePickCancelled() { return Error(kCancelled, ErrorKind::Canceled); }
Error errFilePickUnsupported() { return Error(kUnsupported, ErrorKind::Unsupported); }

bool isFilePickCancelled(const Error& error) { return error.is(ErrorKind::Canceled) && error.message() == kCancelled; }
bool isFilePickUnsupported(const Error& error) {
  return error.is(ErrorKind::Unsupported) && error.message() == kUnsupported;
}

}  // namespace keldaro::transfer

#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "update_log.h"

namespace keldaro::updater {

// The command line's values, set once at start.
struct UpdateOptions {
  int64_t pid = 0;                 // the main program to wait for
  std::filesystem::path oldExe;    // the installed executable: backed up, replaced, restarted
  std::filesystem::path newExe;    // the new executable: copied over oldExe when newDir is empty
  std::filesystem::path newDir;    // the new build's root: when given, the whole tree is copied
  bool restart = true;
  bool backup = true;
  int64_t waitSeconds = 60;
};

// One step as the window shows it.
struct Step {
  std::string icon;
  std::string title;
  std::string desc;
  int percent = 0;
};

// Where the run shows its steps. Called from the run's thread; each call returns at once
// except finish().
class ProgressUi {
 public:
  virtual ~ProgressUi() = default;
  virtual void updateUI(const Step& step) = 0;
  // After the done step: closes the window once the user has had a moment to read it; returns
  // early on a stop request.
  virtual void finish(std::stop_token stop) = 0;
};

enum class RunOutcome {
  Done,     // the new build is in place (and started, with restart)
  Failed,   // a step failed; the window shows it
  Stopped,  // the window was closed, or a stop signal came, before the run ended
};

// The update: wait for the old process, back up the executable, copy the new build over the
// installation, restart it. A stop request (the window closed, a signal) is obeyed while waiting and
// before the files are touched; once the copy has begun it runs to its end, or to the restore
// of every file it changed, so the installation is never left half old and half new, and then
// the run stops without restarting.
RunOutcome runUpdate(const UpdateOptions& options, ProgressUi& ui, UpdateLog& log, std::stop_token stop);

}  // namespace keldaro::updater

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace keldaro::app {

// Holds the process-wide instance name (an abstract Unix socket, so it dies with the process and
// belongs to the network namespace) and answers "raise" requests from later starts.
//
// Thread safety: one listener thread of its own, stopped and joined by the destructor; the raise
// callback runs on that thread.
class InstanceLock {
 public:
  // Takes over a bound, listening socket; made by checkSingleInstance.
  explicit InstanceLock(int fd);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Called with the window-title head a later start asked to raise. Null ignores requests.
  void onRaise(std::function<void(std::string_view titleHead)> callback);

 private:
  void serve();

  class State;
  std::shared_ptr<State> state_;
};

struct SingleInstanceCheck {
  bool alreadyRunning = false;
  std::unique_ptr<InstanceLock> lock;  // set when this process now holds the name
};

// Takes `name` for the life of the process, or finds that another process holds it.
// Fails when the check itself could not be made.
[[nodiscard]] Result<SingleInstanceCheck> checkSingleInstance(const std::string& name);

// Asks the process holding `name` to raise its window whose title begins with `titleHead`.
// Does nothing when no process answers.
void activateWindow(const std::string& name, std::string_view titleHead);

}  // namespace keldaro::app

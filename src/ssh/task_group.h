#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/result.h"

namespace keldaro::ssh {

// Owns background threads: each runs one task; finished ones are joined when the next one starts,
// the rest by joinAll() or the destructor. The tasks must end by themselves (a stop signal, a closed
// channel); joinAll() only waits for them. A task never owns its group's owner, so the group is
// never joined from one of its own threads.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a thread of its own. An exception escaping it is logged and ends that task
  // only. When no thread can be created the task does not run and the error comes back.
  [[nodiscard]] Result<void> spawn(std::string name, std::function<void()> task);

  // Waits for every task. REQUIRES: not called from one of this group's tasks.
  void joinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;  // guards tasks_; a leaf, held for no join
  std::vector<Task> tasks_;
};

}  // namespace keldaro::ssh

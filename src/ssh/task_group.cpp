#include "ssh/task_group.h"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "utils/thread.h"

namespace keldaro::ssh {

Result<void> TaskGroup::spawn(std::string name, std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = utils::startThread(std::move(name), [task = std::move(task), done] {
    // Marked done however the task ends, so the next spawn joins it.
    struct Mark {
      std::atomic<bool>& done;
      ~Mark() { done.store(true); }
    } mark{*done};
    task();
  });
  if (!thread) return fail(std::move(thread.error()));
  std::vector<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::move(*thread), done});
  }
  for (auto& t : finished) t.thread.join();
  return {};
}

void TaskGroup::joinAll() {
  std::vector<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      // Joining itself cannot work, and leaving it would let it run on into freed memory.
      spdlog::critical("[System] a task tried to wait for its own group");
      std::abort();
    }
    t.thread.join();
  }
}

}  // namespace keldaro::ssh

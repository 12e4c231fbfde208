#include "support/tasks.hpp"
#include "support/log.hpp"

namespace brisvane::support {

void TaskGroup::spawn(std::function<void()> fn) {
  std::list<Task> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            guarded("tâche arrêtée", fn);
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished)
    if (t.thread.joinable()) t.thread.join();
}

void TaskGroup::joinAll() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) {
      if (!t.thread.joinable()) continue;
      // The owner may go away on one of its own tasks: that task cannot wait for itself.
      if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
      else t.thread.join();
    }
  }
}

}  // namespace brisvane::support

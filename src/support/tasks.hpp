#pragma once
// A group of threads that its owner joins before going away.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace brisvane::support {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own. Finished threads are reaped on the way.
  void spawn(std::function<void()> fn);
  // Joins every thread, including ones spawned meanwhile. Never call from a task.
  void joinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace brisvane::support

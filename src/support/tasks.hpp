#pragma once
// A group of threads that its owner joins before going away, and a bounded pool of workers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

namespace brisvane::support {

// Up to a number of workers running short tasks from a bounded queue. A task posted to a
// full queue is refused (the caller drops or retries it). Workers start when tasks come and
// leave after waiting idleFor without one: an idle pool holds no thread.
class TaskPool {
 public:
  TaskPool(std::size_t workers, std::size_t maxQueued,
           std::chrono::milliseconds idleFor = std::chrono::seconds(5));
  ~TaskPool() { close(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when the queue is full or the pool is closed.
  bool post(std::function<void()> fn);
  // Waits until the queue is empty and no task runs. Never call from a task.
  void waitIdle();
  // Runs what is queued, then stops the workers. A worker that closes its own pool leaves.
  void close();
  // The workers started and not yet gone.
  std::size_t workers() const;

 private:
  // Shared with the workers, so that one that outlives the pool (see close) stays sound.
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv, idle;
    std::list<std::function<void()>> queue;
    std::size_t maxQueued = 0, maxWorkers = 1;
    std::chrono::milliseconds idleFor{0};
    std::size_t busy = 0;     // tasks running
    std::size_t workers = 0;  // workers started and not yet gone
    std::size_t waiting = 0;  // workers waiting for a task
    bool closed = false;
  };
  static void work(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_ = std::make_shared<State>();
  TaskGroup threads_;  // gone workers are joined as new ones start
};

}  // namespace brisvane::support

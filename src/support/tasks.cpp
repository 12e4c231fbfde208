#include "support/tasks.hpp"
#include "support/log.hpp"

#include <algorithm>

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
                            // Set last, so that joining a thread marked done waits only for its
                            // exit.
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
      // A task may spawn while these are joined; the next round picks it up.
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

namespace brisvane::support {

TaskPool::TaskPool(std::size_t workers, std::size_t maxQueued, std::chrono::milliseconds idleFor) {
  st_->maxQueued = maxQueued;
  st_->maxWorkers = std::max<std::size_t>(workers, 1);
  st_->idleFor = idleFor;
}

bool TaskPool::post(std::function<void()> fn) {
  bool start = false;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed || st_->queue.size() >= st_->maxQueued) return false;
    st_->queue.push_back(std::move(fn));
    // A worker more when the waiting ones cannot take every queued task.
    start = st_->queue.size() > st_->waiting && st_->workers < st_->maxWorkers;
    if (start) ++st_->workers;
  }
  if (start) threads_.spawn([st = st_] { work(st); });
  else st_->cv.notify_one();
  return true;
}

void TaskPool::work(const std::shared_ptr<State>& st) {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(st->mu);
      ++st->waiting;
      st->cv.wait_for(lk, st->idleFor, [&] { return st->closed || !st->queue.empty(); });
      --st->waiting;
      if (st->queue.empty()) {  // closed and drained, or idle for long enough
        --st->workers;
        return;
      }
      fn = std::move(st->queue.front());
      st->queue.pop_front();
      ++st->busy;
    }
    guarded("tâche courte arrêtée", fn);
    fn = nullptr;  // what the task held goes now, not with the next one
    {
      std::lock_guard lk(st->mu);
      --st->busy;
    }
    st->idle.notify_all();
  }
}

void TaskPool::waitIdle() {
  std::unique_lock lk(st_->mu);
  st_->idle.wait(lk, [&] { return st_->queue.empty() && st_->busy == 0; });
}

void TaskPool::close() {
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
  }
  st_->cv.notify_all();
  threads_.joinAll();
}

std::size_t TaskPool::workers() const {
  std::lock_guard lk(st_->mu);
  return st_->workers;
}

}  // namespace brisvane::support

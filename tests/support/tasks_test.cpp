#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/tasks.hpp"

using namespace brisvane;

namespace {

// A gate that tasks wait on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(TaskPool, RunsEverythingPostedWithBoundedWorkersAndQueue) {
  support::TaskPool pool(2, 3);
  Gate gate;
  std::atomic<int> running{0}, most{0}, done{0};
  auto task = [&] {
    int now = ++running;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    gate.wait();
    --running;
    ++done;
  };
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += pool.post(task) ? 1 : 0;
  // Two run (or are about to), three wait; the queue refuses the rest. Which of the first
  // five are taken by a worker before the queue fills decides between 5 and 3 + 2.
  EXPECT_GE(accepted, 3);
  EXPECT_LE(accepted, 5);
  gate.release();
  pool.waitIdle();
  EXPECT_EQ(done.load(), accepted);
  EXPECT_LE(most.load(), 2);
  pool.close();
  EXPECT_FALSE(pool.post(task));
}

// Waits (generously) until pred holds; the pool's idle period is short, the bound is not.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

TEST(TaskPool, WorkersStartWithTasksAndLeaveWhenIdle) {
  support::TaskPool pool(3, 16, std::chrono::milliseconds(20));
  EXPECT_EQ(pool.workers(), 0u);  // nothing posted: no thread
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post([&] {
    gate.wait();
    ++done;
  }));
  EXPECT_EQ(pool.workers(), 3u);  // as many as the tasks, up to the bound
  gate.release();
  pool.waitIdle();
  EXPECT_EQ(done.load(), 5);
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
  // A pool whose workers left takes tasks again.
  ASSERT_TRUE(pool.post([&] { ++done; }));
  pool.waitIdle();
  EXPECT_EQ(done.load(), 6);
}

TEST(TaskPool, ATaskThatThrowsLeavesItsWorkerServing) {
  support::TaskPool pool(1, 4);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.post([&] { ++done; }));
  pool.waitIdle();
  EXPECT_EQ(done.load(), 1);
}

TEST(TaskPool, CloseRunsWhatIsQueued) {
  std::atomic<int> done{0};
  {
    support::TaskPool pool(1, 16);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.post([&] { ++done; }));
  }
  EXPECT_EQ(done.load(), 8);
}

TEST(TaskPool, ATaskMayEndItsOwnPool) {
  auto pool = std::make_shared<support::TaskPool>(2, 4);
  std::atomic<bool> ran{false};
  Gate gate;
  std::weak_ptr<support::TaskPool> weak = pool;
  // The task holds the last reference: the pool goes away on its own worker.
  ASSERT_TRUE(pool->post([p = pool, &ran, &gate]() mutable {
    gate.wait();
    ran = true;
    p.reset();
  }));
  pool.reset();
  gate.release();
  for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(weak.expired());
}

}  // namespace

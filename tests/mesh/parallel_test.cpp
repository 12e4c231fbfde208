// Workers side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "mesh/parallel.hpp"

using brisvane::mesh::parallel;

// The callback runs on four threads at once, so both counters are atomic. With 4 workers, one run
// lands on the caller and three elsewhere.
TEST(MeshParallel, WorkerZeroRunsOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> onCaller{0}, elsewhere{0};
  parallel(4, [&](int i) {
    if (std::this_thread::get_id() == caller) {
      EXPECT_EQ(i, 0);
      ++onCaller;
    } else {
      ++elsewhere;
    }
  });
  EXPECT_EQ(onCaller.load(), 1);
  EXPECT_EQ(elsewhere.load(), 3);
}

// Adding 1 + i gives 1 only if the single run gets index 0.
TEST(MeshParallel, NoWorkerAndOneWorker) {
  int runs = 0;
  parallel(0, [&](int) { ++runs; });
  EXPECT_EQ(runs, 0);
  parallel(1, [&](int i) { runs += 1 + i; });
  EXPECT_EQ(runs, 1);
}

// Worker 0 throws on the calling thread, yet the other five must have counted before the exception
// leaves parallel, because they hold a reference to done.
TEST(MeshParallel, AFailureOnTheCallingThreadWaitsForTheOthers) {
  std::atomic<int> done{0};
  EXPECT_THROW(parallel(6,
                        [&](int i) {
                          if (i == 0) throw std::runtime_error("worker 0");
                          ++done;
                        }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 5);
}

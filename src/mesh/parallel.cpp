// Work shared among a few threads.
#include "mesh/parallel.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brisvane::mesh {

void parallel(int n, const std::function<void(int)>& work) {
  std::mutex mu;
  std::exception_ptr failure;
  auto run = [&](int i) {
    try {
      work(i);
    } catch (...) {
      std::lock_guard lock(mu);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(std::size_t(std::max(n - 1, 0)));
  for (int i = 1; i < n; ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error&) {
      run(i);  // no thread to be had: this worker's share runs here
    }
  }
  if (n > 0) run(0);
  for (auto& th : threads) th.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brisvane::mesh

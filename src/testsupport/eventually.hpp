#pragma once
// Waiting in tests for a condition that another thread makes true.
#include <chrono>
#include <thread>

namespace brisvane::testsupport {

// Polls f every 5 ms until it holds or the (generous) limit has passed; gives f's last
// answer, so a condition that turns true at the very end still counts.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace brisvane::testsupport

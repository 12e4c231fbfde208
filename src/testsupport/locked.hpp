#pragma once
// What the fakes hand to tests: copies of their records, taken under the fake's lock.
#include <mutex>

namespace brisvane::testsupport {

template <class T>
T copyUnder(std::mutex& mu, const T& value) {
  std::lock_guard lk(mu);
  return value;
}

}  // namespace brisvane::testsupport

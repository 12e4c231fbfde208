/*
 * Searches the stderr text gathered so far and reads more until the needle, the deadline or the
 * end of output.
 */
#include "testsupport/process.hpp"

namespace brisvane::testsupport {

bool ChildProcess::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto at = out_.find(needle, scanned_); at != std::string::npos) {
      // The next search starts after this match, so waiting twice for "ready" needs two
      // occurrences.
      scanned_ = at + needle.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!readSome(left)) {
      auto at = out_.find(needle, scanned_);
      if (at == std::string::npos) return false;
      scanned_ = at + needle.size();
      return true;
    }
  }
}

}  // namespace brisvane::testsupport

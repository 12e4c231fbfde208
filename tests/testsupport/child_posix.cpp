/*
 * A SIGTERM handler sets a flag that waitStopRequest polls until its limit. installStopHandlers
 * must run first, or the signal's default action ends the process.
 */
#include <signal.h>

#include <thread>

#include "child.hpp"

namespace brisvane::testsupport {

namespace {
// volatile sig_atomic_t is a type that a signal handler may write portably.
volatile sig_atomic_t stopped = 0;
void onTerm(int) { stopped = 1; }
}  // namespace

void installStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool waitStopRequest(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!stopped && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return stopped;
}

}  // namespace brisvane::testsupport

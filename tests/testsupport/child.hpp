#pragma once
// The stop requests of the test program run as a child (process_test.cpp), one
// implementation per system: SIGTERM on POSIX; Ctrl+Break and WM_CLOSE to a window of its
// own on Windows.
#include <chrono>

namespace brisvane::testsupport {

void installStopHandlers();
// True when a stop request arrived within limit.
bool waitStopRequest(std::chrono::milliseconds limit);

}  // namespace brisvane::testsupport

#pragma once
// The few system services that support's portable code needs, one implementation per system
// (os_posix.cpp, os_windows.cpp).
#include <ctime>

namespace brisvane::support::os {

// The local calendar time of secs under the C runtime's zone rules.
std::tm localCalendar(std::time_t secs);

// True when stderr is the stream journald gave this service (it stamps lines itself).
bool stderrIsJournal();

}  // namespace brisvane::support::os

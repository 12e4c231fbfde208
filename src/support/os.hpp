#pragma once
// The few system services that support's portable code needs, one implementation per system
// (os_posix.cpp, os_windows.cpp).
#include <ctime>
#include <string>

namespace brisvane::support::os {

// The local calendar time of secs under the C runtime's zone rules.
std::tm localCalendar(std::time_t secs);

// This system's name as the hub and the page know it: "linux" or "windows".
const char* name();

// The machine's host name (UTF-8); empty when unknown.
std::string hostName();

// True when stderr is the stream journald gave this service (it stamps lines itself).
bool stderrIsJournal();

}  // namespace brisvane::support::os

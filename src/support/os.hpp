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

// At start, before the threads: at most two heaps for all threads (the C library gives each
// thread that allocates one of its own, up to eight per core, whose free pages it keeps).
// Nothing where the C library has no such setting.
void fewHeaps();

// Hands the free memory of the heaps back to the system: after a job, whose buffers are
// gone, the worker at rest weighs what it holds. Nothing where the C library cannot.
void returnFreeMemory();

}  // namespace brisvane::support::os

#pragma once
// What the relaunch handshake needs of the system, one file per system (relaunch_posix.cpp,
// relaunch_windows.cpp).
#include <filesystem>

#include "support/error.hpp"

namespace brisvane::update::os {

// The system's choice of a folder for the marker, before the data folder (see MarkerDir);
// empty when it has none.
std::filesystem::path markerDir();

// Puts fresh in place of target and keeps the file that was there as keep (a name that is
// free). On a failure target is what it was, and keep is gone. POSIX: target names an
// executable file at every moment (keep is linked to it first, then fresh renamed over it).
// Windows, where a running program's file cannot be replaced but can be moved: target moves
// to keep, then fresh to target.
support::Result<> swapIn(const std::filesystem::path& target, const std::filesystem::path& fresh,
                         const std::filesystem::path& keep);

// This process's parent's id; 0 when unknown.
int parentPid();

// Removes a variable from this process's environment (and the C runtime's copy of it).
void unsetEnv(const char* name);

// Writes "ok" into the marker file, readable by this user only where files have modes;
// errors are ignored (the old process then gives up and puts itself back).
void writeMarker(const std::filesystem::path& marker);

}  // namespace brisvane::update::os

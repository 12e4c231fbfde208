#pragma once
// What the relaunch handshake needs of the system, one file per system (relaunch_posix.cpp,
// relaunch_windows.cpp).
#include <filesystem>

namespace brisvane::update::os {

// The temporary folder when the system names none.
std::filesystem::path fallbackTempDir();

// Removes a variable from this process's environment (and the C runtime's copy of it).
void unsetEnv(const char* name);

// Writes "ok" into the marker file, readable by this user only where files have modes;
// errors are ignored (the old process then gives up and puts itself back).
void writeMarker(const std::filesystem::path& marker);

}  // namespace brisvane::update::os

#pragma once
// Start at login: the user's XDG autostart entry for this program (autostart_posix.cpp); on
// Windows the value "Brisvane Worker" of the user's Run key (autostart_windows.cpp).
#include <filesystem>
#include <string>

#include "support/error.hpp"

namespace brisvane::autostart {

// $XDG_CONFIG_HOME/autostart/brisvane-worker.desktop (or ~/.config/autostart/...); on Windows
// the Run key's path under HKEY_CURRENT_USER.
support::Result<std::filesystem::path> entryPath();

// Writes the entry (the running executable, quoted, plus "--silencieux" when silent) or
// deletes it; deleting a missing entry is no error.
support::Result<> Set(bool enabled, bool silent);
// True when the entry exists and reads as a desktop entry (as text on Windows).
bool Enabled();

// The command that starts the program: the executable path quoted as desktop entries require
// (the Exec line's value), or on Windows in double quotes.
std::string execLine(const std::string& executable, bool silent);

}  // namespace brisvane::autostart
